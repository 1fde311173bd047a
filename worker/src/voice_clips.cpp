/*
 * Reads WAV files into mono float samples and keeps a small cache of voice clip features, the most
 * recently used first. The cache key joins path, size, write time and prompt text, so a clip whose
 * size or write time changes gets a new key and its old entry is no longer matched. decode_wave
 * works on bytes in memory and returns error values, which read_clip_file turns into WorkerError.
 * The cache hands out pointers and references into its own vector, so a result must be used or
 * copied before the next find or insert.
 */
#include "voice_clips.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "settings.h"
#include "worker_state.h"

namespace qvn {

namespace {

// The helpers here do not check bounds; the caller must make sure that the bytes they read exist.
uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool tag_is(std::span<const uint8_t> b, size_t at, const char* tag) { return std::memcmp(&b[at], tag, 4) == 0; }

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// One sample of `bytes` bytes as a value near -1..1.
double sample_value(const uint8_t* p, uint16_t tag, size_t bytes) {
  if (tag == kTagFloat) {
    if (bytes == 4) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    // decode_wave lets only 4- and 8-byte floats through, so what remains is a double.
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  switch (bytes) {
    case 1:
      // One-byte samples are unsigned with silence at 128, while wider ones are signed: 0 gives
      // -1.0 and 192 gives 0.5.
      return (static_cast<int>(p[0]) - 128) / 128.0;
    case 2:
      return static_cast<int16_t>(p[0] | (p[1] << 8)) / 32768.0;
    case 3: {
      // The three bytes fill the top of the 32 bits, so the shift back down carries the sign: FF
      // FF FF becomes -1, not 16777215.
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                       (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      return v / 8388608.0;
    }
    default: {
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
      return v / 2147483648.0;
    }
  }
}

}  // namespace

std::expected<ClipAudio, ClipDecodeError> decode_wave(std::span<const uint8_t> file) {
  const size_t size = file.size();
  if (size < 12 || !tag_is(file, 0, "RIFF") || !tag_is(file, 8, "WAVE")) return std::unexpected(ClipDecodeError::NotWave);

  uint16_t tag = 0, channels = 0, bits = 0, block_align = 0;
  int32_t rate = 0;
  bool have_data = false;
  size_t data_start = 0, data_length = 0;
  if (size >= 20) {
    // All offsets in 64 bits: a declared size near 4 GiB must not wrap.
    uint64_t header = 12;
    while (header + 8 <= size) {
      const uint64_t declared = u32_at(file, header + 4);
      const uint64_t body = header + 8;
      if (tag_is(file, header, "fmt ") && body + 16 <= size) {
        tag = u16_at(file, body);
        channels = u16_at(file, body + 2);
        rate = static_cast<int32_t>(u32_at(file, body + 4));
        block_align = u16_at(file, body + 12);
        bits = u16_at(file, body + 14);
        // The extensible format keeps the real tag in the first two bytes of its sub-format field,
        // 24 bytes into the body.
        if (tag == kTagExtensible && declared >= 26 && body + 26 <= size) tag = u16_at(file, body + 24);
      } else if (tag_is(file, header, "data")) {
        have_data = true;
        data_start = body;
        // The loop condition keeps body at or below size, so the subtraction cannot wrap, and a
        // declared length beyond the end of the file is cut to the bytes present.
        data_length = static_cast<size_t>(std::min<uint64_t>(declared, size - body));
        // The search ends at the first data chunk, so the format chunk must come before it;
        // otherwise channels is still 0 and the file is refused as Unsupported.
        break;
      }
      // A chunk of odd length is followed by a pad byte, so a declared 5 moves on by 6. The
      // header's own 8 bytes make the loop advance even past an empty chunk.
      header = body + declared + (declared & 1);
    }
  }
  // At least one channel and 8 bits also keep the divisors below, channels and frame, above zero.
  if (!have_data || channels < 1 || rate <= 0 || bits < 8) return std::unexpected(ClipDecodeError::Unsupported);

  size_t bytes = bits / 8;
  if (tag == kTagPcm && bits % 8 != 0) {
    // 12- and 20-bit samples sit left-justified in containers of whole bytes,
    // whose size the block-align field gives.
    const size_t container = block_align % channels == 0 ? block_align / channels : 0;
    // Mono 20-bit sound with a block align of 4 uses 4 bytes per sample. A container too small or
    // above 4 bytes is ignored and the bits are rounded up, 20 bits to 3 bytes.
    bytes = container >= (bits + 7u) / 8 && container <= 4 ? container : (bits + 7u) / 8;
  }
  const bool supported = (tag == kTagPcm && bits < 40) || (tag == kTagFloat && (bytes == 4 || bytes == 8));
  if (!supported) return std::unexpected(ClipDecodeError::Unsupported);

  ClipAudio audio;
  audio.sample_rate = rate;
  const size_t frame = static_cast<size_t>(channels) * bytes;
  // The division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames.
  const size_t frames = data_length / frame;
  audio.samples.resize(frames);
  const uint8_t* p = file.data() + data_start;
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (size_t c = 0; c < channels; ++c, p += bytes) sum += sample_value(p, tag, bytes);
    // The channels are averaged, so the mono result stays within the range of its inputs.
    audio.samples[f] = static_cast<float>(sum / channels);
  }
  return audio;
}

ClipAudio read_clip_file(std::string_view path) {
  std::vector<uint8_t> file;
  {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) throw WorkerError("FileNotFoundError", "audio file not found: " + std::string(path));
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto audio = decode_wave(file);
  if (audio) return std::move(*audio);
  if (audio.error() == ClipDecodeError::NotWave) throw WorkerError("ValueError", "not a WAV file: " + std::string(path));
  throw WorkerError("ValueError", "unsupported WAV format in " + std::string(path));
}

// Path "a.wav", size 100, time 5 and prompt "hi" give "a.wav|100|5#hi", and no path gives "-#hi".
// A path without a stamp gives an empty key, which find treats as a miss.
std::string voice_clip_key(std::string_view path, std::string_view prompt_text,
                           const std::optional<ClipFileStamp>& stamp) {
  std::string file_part;
  if (path.empty()) {
    file_part = "-";
  } else if (stamp) {
    file_part = std::string(path) + "|" + std::to_string(stamp->size) + "|" + std::to_string(stamp->write_time_us);
  }
  if (file_part.empty()) return {};
  return file_part + "#" + std::string(prompt_text);
}

std::optional<ClipFileStamp> read_clip_stamp(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(utf8_path(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ClipFileStamp stamp;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime);
  // FILETIME counts 100 ns from 1601; the key counts whole microseconds from 1970.
  const int64_t unix_epoch_ticks = 116444736000000000LL;
  stamp.write_time_us = (ticks - unix_epoch_ticks) / 10;
  return stamp;
}

const std::vector<float>* VoiceClipCache::find(const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const VoiceClipEntry& e) { return e.key == key; });
  if (it == entries_.end()) return nullptr;
  // Brings the hit to the front and moves those before it back by one: finding C in A B C D leaves
  // C A B D.
  std::rotate(entries_.begin(), it, it + 1);
  return &entries_.front().features;
}

const std::vector<float>& VoiceClipCache::insert(std::string key, std::vector<float> features) {
  // The key is not looked up first; find searches from the front and so meets the newest entry.
  // Above kCapacity the last entry goes, the one unused for longest.
  entries_.insert(entries_.begin(), VoiceClipEntry{std::move(key), std::move(features)});
  while (entries_.size() > kCapacity) entries_.pop_back();
  return entries_.front().features;
}

}  // namespace qvn
