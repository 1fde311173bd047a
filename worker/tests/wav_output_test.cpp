// Joining chunk audio and writing the result WAV file, read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>

#include "settings.h"
#include "wav_output.h"
#include "worker_state.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Reads through the stream buffer, so bytes that look like white space are kept. A file that
// cannot be opened gives an empty vector, which the size checks in the tests then report.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more moved up
// by 24 does not fit in an int. Nothing checks the range, so callers assert the file size first.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (L"qvn-wav-\u00e9-" + std::to_wstring(::testing::UnitTest::GetInstance()->random_seed()));
    // The seed in the name can be the same in two runs, so leftovers are cleared first. Removing a
    // folder that does not exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string out(const std::wstring& name) { return path_to_utf8(dir_ / name); }
  fs::path dir_;
};

TEST(WavJoin, GapLengths) {
  // The length is ms * rate / 1000 cut to whole samples: 10.5 ms at 48000 Hz gives 504, and 0.01
  // ms gives 0.48 and so 0. Negative and NaN lengths count as none, and a length beyond the range
  // stops at UINT64_MAX.
  const std::tuple<double, uint32_t, uint64_t> cases[] = {
      {120, 48000, 5760}, {0, 48000, 0}, {10.5, 48000, 504}, {120, 16000, 1920}, {0.01, 48000, 0}, {-5, 48000, 0},
      {NAN, 48000, 0}, {1e300, 48000, UINT64_MAX},
  };
  for (auto [ms, rate, expected] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(gap_length(ms, rate), expected);
  }
}

TEST(WavJoin, GapsBetweenChunksOnlyAlsoAfterAnEmptyChunk) {
  std::vector<float> joined;
  const std::vector<std::vector<float>> chunks = {{0.5f, 0.5f}, {}, {0.25f}};
  for (size_t i = 0; i < chunks.size(); ++i) {
    append_chunk_audio(joined, chunks[i]);
    // The caller leaves out the gap after the last chunk. Three chunks get two gaps of 2, and
    // since the middle chunk is empty the four zeros stand together.
    if (i + 1 < chunks.size()) append_gap(joined, 2);
  }
  EXPECT_EQ(joined, (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0, 0.25f}));
}

TEST(WavJoin, AGapTooLargeToHoldIsAnAllocationFailure) {
  std::vector<float> joined(3, 1.0f);
  // The gap is UINT64_MAX samples here. A vector asked to grow past its maximum throws
  // std::length_error by itself, so the exact type matters: std::bad_alloc is what the failure
  // mapping reports as MemoryError.
  EXPECT_THROW(append_gap(joined, gap_length(1e300, 48000)), std::bad_alloc);
  EXPECT_EQ(joined.size(), 3u);
}

TEST(WavJoin, SampleConversion) {
  // The scale is 32767 with rounding: 0.5 gives 16383.5 and so 16384, and 1e-5 gives 0.33 and so
  // 0. Limits are symmetric, so -1 and everything below it give -32767, and NaN lands on the upper
  // limit.
  const std::pair<float, int16_t> cases[] = {
      {0.0f, 0},       {0.5f, 16384},   {-0.5f, -16384}, {1.0f, 32767},           {1.5f, 32767},
      {-1.0f, -32767}, {-7.0f, -32767}, {NAN, 32767},    {INFINITY, 32767},       {-INFINITY, -32767},
      {1e-5f, 0},      {3.0f / 32767, 3},
  };
  for (auto [x, expected] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(pcm16_sample(x), expected);
  }
}

TEST(WavJoin, HeaderRefusesSizesThatWouldWrap) {
  // The RIFF size is 36 plus two bytes a sample and has to fit in 32 bits. The limit is 2147483629
  // samples, which gives 4294967294; one more would give 2^32 and wrap to 0. The same holds for
  // the byte rate, twice the sample rate, in the last check.
  EXPECT_TRUE(wav_header((UINT32_MAX - 36ull) / 2, 48000));
  EXPECT_FALSE(wav_header((UINT32_MAX - 36ull) / 2 + 1, 48000));
  EXPECT_FALSE(wav_header(1, 0x80000000u));
}

TEST_F(WavFiles, TwoSecondChunksWithTheDefaultGapReadBack) {
  std::vector<float> joined;
  append_chunk_audio(joined, std::vector<float>(48000, 0.5f));
  append_gap(joined, gap_length(120, 48000));
  append_chunk_audio(joined, std::vector<float>(48000, -0.5f));
  const std::string path = out(L"sub\\dir\\speech.wav");  // missing folders are created
  write_wav_file(path, joined, 48000);

  const auto b = read_file(utf8_path(path));
  // 48000 + 5760 + 48000 samples of two bytes make 203520. The check is fatal because fixed
  // offsets are read below.
  ASSERT_EQ(b.size(), 44u + 203520u);
  EXPECT_EQ(std::memcmp(&b[0], "RIFF", 4), 0);
  EXPECT_EQ(u32(b, 4), 203556u);
  EXPECT_EQ(std::memcmp(&b[8], "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1);
  EXPECT_EQ(u16(b, 22), 1);
  EXPECT_EQ(u32(b, 24), 48000u);
  EXPECT_EQ(u32(b, 28), 96000u);
  EXPECT_EQ(u16(b, 32), 2);
  EXPECT_EQ(u16(b, 34), 16);
  EXPECT_EQ(std::memcmp(&b[36], "data", 4), 0);
  EXPECT_EQ(u32(b, 40), 203520u);
  EXPECT_EQ(static_cast<int16_t>(u16(b, 44)), 16384);
  // The three offsets from byte 44 on hit the first sample of the first chunk, of the gap and of
  // the second chunk, so a gap of the wrong length would show.
  EXPECT_EQ(static_cast<int16_t>(u16(b, 44 + 2 * 48000)), 0);
  EXPECT_EQ(static_cast<int16_t>(u16(b, 44 + 2 * (48000 + 5760))), -16384);
  EXPECT_EQ(static_cast<int16_t>(u16(b, b.size() - 2)), -16384);
  // Nothing else is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(utf8_path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WavFiles, NoSamplesGiveAHeaderOnly) {
  const std::string path = out(L"empty.wav");
  write_wav_file(path, {}, 24000);
  const auto b = read_file(utf8_path(path));
  ASSERT_EQ(b.size(), 44u);
  // The size field leaves out the first 8 bytes of the file, so a bare 44-byte header says 36.
  EXPECT_EQ(u32(b, 4), 36u);
  EXPECT_EQ(u32(b, 24), 24000u);
  EXPECT_EQ(u32(b, 40), 0u);
}

TEST_F(WavFiles, AnExistingFileIsReplaced) {
  const std::string path = out(L"speech.wav");
  { std::ofstream(utf8_path(path), std::ios::binary) << std::string(1000, 'x'); }
  const std::vector<float> one = {0.25f};
  write_wav_file(path, one, 48000);
  // 44 header bytes and one sample: nothing of the longer old file may remain behind the new
  // content.
  EXPECT_EQ(read_file(utf8_path(path)).size(), 46u);
}

TEST_F(WavFiles, FailuresAreOSErrorsAndLeaveWhatWasThere) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns out_path
  };
  const Case cases[] = {
      {"out_path names a folder", [&] {
         fs::create_directories(dir_ / L"folder.wav");
         return out(L"folder.wav");
       }},
      {"the parent is a file", [&] {
         std::ofstream(dir_ / L"plain") << "x";
         return out(L"plain\\speech.wav");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The obstacle is created here, just before the write, and not when the table is built.
    const std::string path = c.setup();
    const std::vector<float> one = {0.25f};
    try {
      write_wav_file(path, one, 48000);
      ADD_FAILURE() << "no failure";
    } catch (const WorkerError& e) {
      EXPECT_EQ(e.code(), "OSError");
      EXPECT_EQ(std::string(e.what()), "cannot write " + path);
    }
  }
  // A failed write must not remove or replace whatever stood in its way.
  EXPECT_TRUE(fs::is_directory(dir_ / L"folder.wav"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / L"plain"));
  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().wstring().find(L".tmp-"), std::wstring::npos) << path_to_utf8(entry.path());
}

}  // namespace
}  // namespace qvn
