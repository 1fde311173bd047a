// Voice clip decoding over generated WAVE files, the cache key and the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>

#include "settings.h"
#include "voice_clips.h"
#include "worker_state.h"

namespace qvn {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly four bytes and no terminator, so an id needs four characters: "fmt " without its
// trailing space would put a NUL into the file.
void put(Bytes& b, const char* four) { b.insert(b.end(), four, four + 4); }
// Low byte first, as WAVE stores its numbers, whatever the byte order of the host: 0x4000 becomes
// 00 40.
void put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
// Same order as put16, with shifts of 0, 8, 16 and 24: 16000 is 0x3E80 and becomes 80 3E 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
// The size field counts the body without its pad byte, so a three-byte body is declared as 3 but
// takes 4 bytes after the 8-byte chunk header. A value in declared replaces only that field and
// leaves the body as it is, which is how a test builds a chunk whose size does not match its
// content.
void chunk(Bytes& b, const char* id, const Bytes& body, std::optional<uint32_t> declared = {}) {
  put(b, id);
  put32(b, declared.value_or(static_cast<uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);  // the pad byte after an odd body
}

// The defaults give 16-bit mono PCM at 16 kHz, so a case names only the fields it changes.
// Designated initializers must follow the order of declaration, so moving a field here can stop
// the cases below from compiling.
struct Format {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  uint16_t block_align = 0;        // 0: channels * ceil(bits / 8)
  std::optional<uint16_t> sub_tag;  // extensible: the sub-format's first two bytes
  uint32_t ext_declared = 40;      // declared fmt size of an extensible chunk
};

// Builds 16 bytes for a plain format and up to 40 for an extensible one. With sub_tag set, the
// leading tag is 0xFFFE and f.tag is not written at all.
Bytes fmt_body(const Format& f) {
  Bytes b;
  put16(b, f.sub_tag ? 0xFFFE : f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  // Bits are rounded up to whole bytes: 12 bits take (12 + 7) / 8 = 2 bytes and 20 bits take 3.
  // Times the channels, six 8-bit channels make a frame of 6 bytes.
  const uint16_t align = f.block_align ? f.block_align : static_cast<uint16_t>(f.channels * ((f.bits + 7) / 8));
  // The product is unsigned, so the refusal case with rate 0x80000000 and 2-byte frames wraps to 0
  // here with defined behaviour.
  put32(b, f.rate * align);
  put16(b, align);
  put16(b, f.bits);
  if (f.sub_tag) {
    put16(b, 22);        // cbSize
    put16(b, f.bits);    // valid bits
    put32(b, 0);         // channel mask
    put16(b, *f.sub_tag);
    // With the two sub-format bytes before them these form a 16-byte identifier. The body is then
    // 16 plain bytes, 8 bytes of extension fields and this identifier, 40 in all.
    const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), rest, rest + 14);
    // The default of 40 changes nothing. With 24 the whole sub-format is cut off, its tag
    // included, and chunk() then declares 24 because it takes the size from the body. The lower
    // limit of 16 keeps the plain fields whole.
    b.resize(std::max<size_t>(f.ext_declared, 16), 0);
  }
  return b;
}

// Chunks in before go between the RIFF header and fmt. Without them and with a plain format, the
// sample data starts at byte 44: 12 for the header, 24 for the fmt chunk and 8 for the data
// chunk's own header.
Bytes wave(const Format& f, const Bytes& data, const std::vector<std::pair<std::string, Bytes>>& before = {}) {
  Bytes b;
  put(b, "RIFF");
  put32(b, 0);  // not checked
  put(b, "WAVE");
  for (const auto& [id, body] : before) chunk(b, id.c_str(), body);
  chunk(b, "fmt ", fmt_body(f));
  chunk(b, "data", data);
  return b;
}

// The cast keeps the two's complement bits of a negative sample: -32768 becomes 0x8000 and is
// stored as 00 80.
Bytes le16(std::initializer_list<int16_t> v) {
  Bytes b;
  for (int16_t s : v) put16(b, static_cast<uint16_t>(s));
  return b;
}

// Holds the file together with the expected rate and the expected mono samples. The floats are
// compared for exact equality, so they must be written as values that the division by full scale
// really gives.
struct DecodeCase {
  const char* name;
  Bytes file;
  int32_t rate;
  std::vector<float> samples;
};

TEST(VoiceClipDecode, TableOfFormats) {
  float f32[] = {0.25f, -0.75f};
  Bytes float32(8);
  // The values are copied in the byte order of the host, which equals that of the file on a
  // little-endian machine only.
  std::memcpy(float32.data(), f32, 8);
  double f64[] = {0.5, -0.125, 1.5};
  Bytes float64(24);
  std::memcpy(float64.data(), f64, 24);
  Bytes pcm32;
  // The two ends of the 32-bit range. The upper one divided by 2147483648 lies closer to 1 than to
  // the next smaller float, so its expected value rounds to 1.0f.
  put32(pcm32, 2147483647u);
  put32(pcm32, 0x80000000u);

  Format stereo16{.channels = 2};
  Format pcm8{.bits = 8};
  Format pcm24{.bits = 24};
  Format pcm32f{.bits = 32};
  Format flt32{.tag = 3, .bits = 32};
  Format flt64{.tag = 3, .rate = 48000, .bits = 64};
  Format ext_pcm{.bits = 16, .sub_tag = 1};
  Format ext_float{.channels = 2, .bits = 32, .sub_tag = 3};
  // Samples of 12 and 20 bits are scaled by their container and not by their own width: 0x4000 in
  // two bytes gives 16384 / 32768 = 0.5, and 0x400000 in three bytes gives 4194304 / 8388608 =
  // 0.5.
  Format pcm12{.bits = 12};
  Format pcm20{.bits = 20};
  Format six_channels{.channels = 6, .bits = 8};

  // Channels are averaged after scaling: 16384 and 0 give (0.5 + 0) / 2 = 0.25. Eight-bit samples
  // are unsigned around 128, so 0x00 gives -1 and 0xFF gives 127 / 128; the six-channel frame
  // holds +127, four zeros and -127, which cancel out. Float input is not clamped, as 1.5 shows.
  // Five bytes of 16-bit stereo hold one 4-byte frame, and the odd byte is dropped.
  const DecodeCase cases[] = {
      {"16-bit mono", wave({}, le16({0, 16384, -32768, 32767})), 16000, {0.0f, 0.5f, -1.0f, 32767 / 32768.0f}},
      {"16-bit stereo averages the channels", wave(stereo16, le16({16384, 0, -16384, -16384})), 16000, {0.25f, -0.5f}},
      {"8-bit silence is zero", wave(pcm8, Bytes{0x80, 0x80, 0x00, 0xFF}), 16000, {0.0f, 0.0f, -1.0f, 127 / 128.0f}},
      {"24-bit", wave(pcm24, Bytes{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40}), 16000,
       {-1.0f, 8388607 / 8388608.0f, 0.5f}},
      {"32-bit PCM", wave(pcm32f, pcm32), 16000, {static_cast<float>(2147483647 / 2147483648.0), -1.0f}},
      {"float 32", wave(flt32, float32), 16000, {0.25f, -0.75f}},
      {"float 64 kept as stored", wave(flt64, float64), 48000, {0.5f, -0.125f, 1.5f}},
      {"extensible with PCM sub-format", wave(ext_pcm, le16({8192})), 16000, {0.25f}},
      {"extensible with float sub-format, stereo", wave(ext_float, float32), 16000, {-0.25f}},
      {"12-bit PCM in 2-byte containers", wave(pcm12, le16({0x4000, -0x8000})), 16000, {0.5f, -1.0f}},
      {"20-bit PCM in 3-byte containers", wave(pcm20, Bytes{0x00, 0x00, 0x40}), 16000, {0.5f}},
      {"six channels", wave(six_channels, Bytes{0xFF, 0x80, 0x80, 0x80, 0x80, 0x01}), 16000, {0.0f}},
      {"chunks before fmt are skipped, odd sizes padded",
       wave({}, le16({16384}), {{"LIST", Bytes{1, 2, 3}}, {"junk", Bytes{}}}), 16000, {0.5f}},
      {"trailing partial frame ignored", wave(stereo16, Bytes{0x00, 0x40, 0x00, 0x40, 0x01}), 16000, {0.5f}},
      {"data shorter than a frame gives no samples", wave(stereo16, Bytes{0x00, 0x40}), 16000, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = decode_wave(c.file);
    // A fatal check, since the lines below dereference the result. It ends the whole test, so
    // later cases do not run after a failure here.
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->sample_rate, c.rate);
    EXPECT_EQ(audio->samples, c.samples);
  }
}

TEST(VoiceClipDecode, OddLayouts) {
  {
    SCOPED_TRACE("data declaring more than the file holds is cut");
    Bytes b = wave({}, le16({16384, 16384}));
    // The two samples take the last 4 of 48 bytes, so the size field is bytes 40 to 43. All of
    // them set to 0xFF declare 4294967295 bytes, and the two samples that exist must still come
    // out.
    b[b.size() - 8] = 0xFF;  // size field of the data chunk: far more than present
    b[b.size() - 7] = 0xFF;
    b[b.size() - 6] = 0xFF;
    b[b.size() - 5] = 0xFF;
    auto audio = decode_wave(b);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, 0.5f}));
  }
  {
    SCOPED_TRACE("a later fmt chunk overwrites an earlier one");
    Bytes b;
    put(b, "RIFF");
    put32(b, 0);
    put(b, "WAVE");
    // This format would read the two data bytes as two 8-bit samples at 16000 Hz. The expected
    // single sample at 22050 Hz therefore shows that both width and rate come from the second
    // chunk.
    chunk(b, "fmt ", fmt_body({.bits = 8}));
    chunk(b, "fmt ", fmt_body({.rate = 22050}));
    chunk(b, "data", le16({-16384}));
    auto audio = decode_wave(b);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sample_rate, 22050);
    EXPECT_EQ(audio->samples, (std::vector<float>{-0.5f}));
  }
  {
    SCOPED_TRACE("a chunk size near 4 GiB does not wrap around");
    Bytes b;
    put(b, "RIFF");
    put32(b, 0);
    put(b, "WAVE");
    chunk(b, "fmt ", fmt_body({}));
    // The size is picked for its sum: 8 header bytes, 0xFFFFFFF7 and one pad byte for the odd size
    // make exactly 2^32. A position kept in 32 bits would come back to this same chunk; a wider
    // one runs past the end, so the data chunk behind it is not reached.
    chunk(b, "skip", Bytes{}, 0xFFFFFFF7u);
    chunk(b, "data", le16({16384}));
    EXPECT_EQ(decode_wave(b).error(), ClipDecodeError::Unsupported);
  }
}

// NotWave is for a file shorter than the 12-byte header or with the wrong marks in it. Once the
// header is right, a missing, misplaced or unusable chunk gives Unsupported.
TEST(VoiceClipDecode, Refusals) {
  Bytes riff_only;
  put(riff_only, "RIFF");
  put32(riff_only, 4);
  put(riff_only, "WAVE");
  Bytes data_first;
  put(data_first, "RIFF");
  put32(data_first, 0);
  put(data_first, "WAVE");
  // The same two chunks as in a good file but in reverse order: the format has to be known before
  // the data chunk is met.
  chunk(data_first, "data", le16({1}));
  chunk(data_first, "fmt ", fmt_body({}));
  Bytes no_data;
  put(no_data, "RIFF");
  put32(no_data, 0);
  put(no_data, "WAVE");
  chunk(no_data, "fmt ", fmt_body({}));
  Bytes fmt_cut;  // the file ends inside the fmt body: that chunk is skipped
  put(fmt_cut, "RIFF");
  put32(fmt_cut, 0);
  put(fmt_cut, "WAVE");
  chunk(fmt_cut, "fmt ", fmt_body({}));
  // Keeps the 12-byte RIFF header, the 8-byte chunk header and 10 of the 16 body bytes that the
  // header declares.
  fmt_cut.resize(12 + 8 + 10);
  Bytes not_riff = wave({}, le16({1}));
  std::memcpy(not_riff.data(), "RIFX", 4);
  Bytes not_wave = wave({}, le16({1}));
  // The form type stands at byte 8, after the RIFF id and the size.
  std::memcpy(not_wave.data() + 8, "AVI ", 4);

  struct Case {
    const char* name;
    Bytes file;
    ClipDecodeError error;
  };
  // The 40-bit case carries 10 bytes, two whole 5-byte frames, so it is not refused for lack of
  // data. A rate of 0x80000000 would turn negative in a signed 32-bit rate. The last case shows
  // that an extensible file is judged by its sub-format, not by 0xFFFE alone.
  const Case cases[] = {
      {"empty file", {}, ClipDecodeError::NotWave},
      {"11 bytes", Bytes(riff_only.begin(), riff_only.end() - 1), ClipDecodeError::NotWave},
      {"not RIFF", not_riff, ClipDecodeError::NotWave},
      {"not WAVE", not_wave, ClipDecodeError::NotWave},
      {"only the RIFF header", riff_only, ClipDecodeError::Unsupported},
      {"no data chunk", no_data, ClipDecodeError::Unsupported},
      {"file ends inside the fmt chunk", fmt_cut, ClipDecodeError::Unsupported},
      {"data before fmt", data_first, ClipDecodeError::Unsupported},
      {"ADPCM", wave({.tag = 2, .bits = 4}, Bytes{1, 2}), ClipDecodeError::Unsupported},
      {"mu-law", wave({.tag = 7, .bits = 8}, Bytes{1, 2}), ClipDecodeError::Unsupported},
      {"zero channels", wave({.channels = 0}, le16({1})), ClipDecodeError::Unsupported},
      {"zero rate", wave({.rate = 0}, le16({1})), ClipDecodeError::Unsupported},
      {"rate negative as signed", wave({.rate = 0x80000000u}, le16({1})), ClipDecodeError::Unsupported},
      {"bits below 8", wave({.bits = 4}, le16({1})), ClipDecodeError::Unsupported},
      {"PCM of 40 bits", wave({.bits = 40}, Bytes(10)), ClipDecodeError::Unsupported},
      {"float of 16 bits", wave({.tag = 3, .bits = 16}, le16({1})), ClipDecodeError::Unsupported},
      {"extensible declaring 24 bytes only", wave({.bits = 16, .sub_tag = 1, .ext_declared = 24}, le16({1})),
       ClipDecodeError::Unsupported},
      {"extensible with an A-law sub-format", wave({.bits = 8, .sub_tag = 6}, Bytes{1}), ClipDecodeError::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = decode_wave(c.file);
    // error() may be read only when there is no value, hence the fatal check first.
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), c.error);
  }
}

TEST(VoiceClipFile, ReadFromAUtf8PathOrRefusedWithItsCode) {
  // Folder and file name hold characters outside ASCII, so the file is found only if path_to_utf8
  // and read_clip_file agree on UTF-8.
  const auto dir = std::filesystem::temp_directory_path() / L"qvn-clips-\u97f3";
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned and read.
  auto write = [&](const wchar_t* name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path_to_utf8(dir / name);
  };
  const std::string good = write(L"\u58f0.wav", wave({}, le16({16384, -16384})));
  const std::string text = write(L"notes.wav", Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::string alaw = write(L"alaw.wav", wave({.tag = 6, .bits = 8}, Bytes{1}));
  // A folder with a .wav name exists but is no file, and it must be reported just like a path
  // where nothing exists.
  std::filesystem::create_directories(dir / L"folder.wav");
  const std::string folder = path_to_utf8(dir / L"folder.wav");
  const std::string missing = path_to_utf8(dir / L"missing.wav");

  ClipAudio audio = read_clip_file(good);
  EXPECT_EQ(audio.sample_rate, 16000);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.5f, -0.5f}));

  struct Case {
    std::string path, code, message;
  };
  const Case cases[] = {
      {missing, "FileNotFoundError", "audio file not found: " + missing},
      {folder, "FileNotFoundError", "audio file not found: " + folder},
      {text, "ValueError", "not a WAV file: " + text},
      {alaw, "ValueError", "unsupported WAV format in " + alaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      read_clip_file(c.path);
      // Marks the test as failed without ending it, so the remaining paths are still tried.
      ADD_FAILURE() << "no failure";
    } catch (const WorkerError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.detail(), "");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(VoiceClipKey, Table) {
  // The negative time checks that the key prints the sign: 1234 and -5 become |1234|-5.
  const ClipFileStamp stamp{1234, -5};
  struct Case {
    std::string path, prompt;
    std::optional<ClipFileStamp> stamp;
    std::string key;
  };
  // A key is the path, size and time joined by bars, then # and the prompt, with a single - in
  // place of an empty path. A path without a stamp gives an empty key whatever the prompt is,
  // while an empty path needs no stamp.
  const Case cases[] = {
      {"", "", std::nullopt, "-#"},
      {"", "hello", std::nullopt, "-#hello"},
      {"C:\\v.wav", "", stamp, "C:\\v.wav|1234|-5#"},
      {"C:\\v.wav", "the text", ClipFileStamp{7, 1700000000123456}, "C:\\v.wav|7|1700000000123456#the text"},
      {"C:\\missing.wav", "x", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(voice_clip_key(c.path, c.prompt, c.stamp), c.key);
  }
}

TEST(VoiceClipKey, StampOfARealFile) {
  const auto dir = std::filesystem::temp_directory_path() / L"qvn-clip-\u00e9";
  std::filesystem::create_directories(dir);
  const auto file = dir / L"clip.wav";
  { std::ofstream(file, std::ios::binary) << "12345"; }
  // The stream above is closed by its own block, so all five bytes count in the size read below.
  const std::string path = path_to_utf8(file);
  auto stamp = read_clip_stamp(path);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  // Written just now: the stamp counts microseconds since 1970.
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // A minute leaves room for a slow machine, while a wrong unit or the 1601 epoch of Windows file
  // times would miss by far.
  EXPECT_LT(std::llabs(stamp->write_time_us - now_us), 60ll * 1000 * 1000);
  EXPECT_FALSE(read_clip_stamp(path_to_utf8(dir / L"none.wav")));
  std::filesystem::remove_all(dir);
}

TEST(VoiceClipCache, MostRecentFirstAtMostEight) {
  VoiceClipCache cache;
  EXPECT_EQ(cache.find(""), nullptr);
  // Each insert goes to the front, so the order is now k7 down to k0 and the cache is full.
  for (int i = 0; i < 8; ++i) cache.insert("k" + std::to_string(i), {static_cast<float>(i)});
  // k0 is the oldest; using it moves it to the front, so k1 goes first.
  ASSERT_NE(cache.find("k0"), nullptr);
  EXPECT_EQ(cache.entries().front().key, "k0");
  EXPECT_EQ(*cache.find("k0"), std::vector<float>{0.0f});
  // The ninth entry pushes out the last one, k1. The returned reference gives the stored samples
  // without another lookup.
  const auto& stored = cache.insert("k8", {8.0f});
  EXPECT_EQ(stored, std::vector<float>{8.0f});
  EXPECT_EQ(cache.entries().size(), 8u);
  EXPECT_EQ(cache.find("k1"), nullptr);
  // This lookup also moves k2 to the front, which is why the order checked below begins with k2
  // and not with k8.
  EXPECT_NE(cache.find("k2"), nullptr);
  std::vector<std::string> keys;
  for (const auto& e : cache.entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k8", "k0", "k7", "k6", "k5", "k4", "k3"}));
  cache.clear();
  EXPECT_TRUE(cache.entries().empty());
}

}  // namespace
}  // namespace qvn
