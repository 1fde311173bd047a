#include "wav_output.h"

#include <windows.h>
#include <process.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "settings.h"
#include "worker_state.h"

namespace qvn {

uint64_t gap_length(double gap_ms, uint32_t sample_rate) {
  const double n = std::floor(gap_ms * static_cast<double>(sample_rate) / 1000.0);
  if (!(n > 0)) return 0;  // negative, zero or NaN
  // A gap past 2^64 samples cannot be held anyway; saturate rather than
  // convert out of range.
  return n >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(n);
}

void append_chunk_audio(std::vector<float>& joined, std::span<const float> chunk) {
  joined.insert(joined.end(), chunk.begin(), chunk.end());
}

void append_gap(std::vector<float>& joined, uint64_t gap) {
  // Too large to hold is an allocation failure (MemoryError), not a length error.
  if (gap > joined.max_size() - joined.size()) throw std::bad_alloc();
  joined.resize(joined.size() + static_cast<size_t>(gap), 0.0f);
}

int16_t pcm16_sample(float x) {
  if (std::isnan(x)) x = 1.0f;
  x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<int16_t>(std::lround(x * 32767.0f));
}

namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::optional<std::array<uint8_t, 44>> wav_header(uint64_t n_samples, uint32_t sample_rate) {
  // Sizes that wrap would make a header that lies about its data; and a rate
  // whose byte rate does not fit is no rate a player can use.
  if (n_samples > (UINT32_MAX - 36ull) / 2 || sample_rate > UINT32_MAX / 2) return std::nullopt;
  const uint32_t data_size = static_cast<uint32_t>(n_samples * 2);
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], data_size + 36);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], sample_rate);
  put_u32(&h[28], sample_rate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_size);
  return h;
}

void write_wav_file(std::string_view out_path, std::span<const float> samples, uint32_t sample_rate) {
  const std::string cannot_write = "cannot write " + std::string(out_path);
  const auto header = wav_header(samples.size(), sample_rate);
  if (!header) throw WorkerError("OSError", cannot_write, "the audio is too long for a WAV file");

  const std::filesystem::path target = utf8_path(out_path);
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) throw WorkerError("OSError", cannot_write, error.message());
  }
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = target;
  temp += L".tmp-" + std::to_wstring(_getpid()) + L"-" + std::to_wstring(serial++);

  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) pcm[i] = pcm16_sample(samples[i]);

  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, FileCloser> file(_wfopen(temp.c_str(), L"wb"));
  if (!file) throw WorkerError("OSError", cannot_write);
  bool ok = std::fwrite(header->data(), 1, header->size(), file.get()) == header->size();
  ok = ok && (pcm.empty() || std::fwrite(pcm.data(), sizeof(int16_t), pcm.size(), file.get()) == pcm.size());
  ok = std::fflush(file.get()) == 0 && ok;
  // Closed by hand: an error on close (a full disk seen late) is a failed write.
  ok = std::fclose(file.release()) == 0 && ok;
  if (ok) ok = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    DeleteFileW(temp.c_str());
    throw WorkerError("OSError", cannot_write);
  }
}

}  // namespace qvn
