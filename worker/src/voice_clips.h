// Voice clips: RIFF/WAVE files decoded to one mono channel of floats, and the
// small cache of their encoded features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

struct ClipAudio {
  std::vector<float> samples;  // mono: the mean of the channels of each frame
  int32_t sample_rate = 0;
};

enum class ClipDecodeError {
  NotWave,      // too short, or no RIFF/WAVE signature
  Unsupported,  // no data chunk, or a format outside PCM 8-32 bit and float 32/64
};

// Decodes a whole WAVE file held in memory. Pure: no file access.
std::expected<ClipAudio, ClipDecodeError> decode_wave(std::span<const uint8_t> file);

// Reads and decodes a clip file named by a UTF-8 path. Throws WorkerError:
// "FileNotFoundError" when it cannot be opened, "ValueError" when it is no
// WAVE file or holds a format outside the accepted ones.
ClipAudio read_clip_file(std::string_view path);

// What the cache key records of a clip file, read from its metadata only.
struct ClipFileStamp {
  uint64_t size = 0;
  int64_t write_time_us = 0;  // microseconds since 1970-01-01 00:00 UTC
};

// The cache key of a clip: "-" for no clip, "<path>|<size>|<time>" for a clip
// file, then "#<prompt text>"; empty (never cached) when the stamp could not
// be read.
std::string voice_clip_key(std::string_view path, std::string_view prompt_text,
                           const std::optional<ClipFileStamp>& stamp);

// The stamp of a file (UTF-8 path), or none when either part cannot be read.
std::optional<ClipFileStamp> read_clip_stamp(std::string_view path);

struct VoiceClipEntry {
  std::string key;
  std::vector<float> features;
};

// Most recently used first, at most kCapacity entries.
class VoiceClipCache {
 public:
  static constexpr size_t kCapacity = 8;

  // The entry's features, moved to the front; null when the key is absent.
  // An empty key is never found.
  const std::vector<float>* find(const std::string& key);

  // Adds an entry at the front, dropping the least recently used beyond the
  // capacity. Returns the stored features.
  const std::vector<float>& insert(std::string key, std::vector<float> features);

  void clear() { entries_.clear(); }
  const std::vector<VoiceClipEntry>& entries() const { return entries_; }

 private:
  std::vector<VoiceClipEntry> entries_;
};

}  // namespace qvn
