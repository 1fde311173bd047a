// The result file: the chunks' samples joined with silent gaps, written as a
// mono 16-bit PCM RIFF/WAVE file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// floor(gap_ms * rate / 1000) zero samples; a negative gap counts as none.
uint64_t gap_length(double gap_ms, uint32_t sample_rate);

void append_chunk_audio(std::vector<float>& joined, std::span<const float> chunk);
void append_gap(std::vector<float>& joined, uint64_t gap);

// Clamped to -1..1 (NaN as 1), scaled by 32767, halves away from zero.
int16_t pcm16_sample(float x);

// The 44-byte header for n samples at the rate; none when the sizes would
// not fit the header's 32-bit fields.
std::optional<std::array<uint8_t, 44>> wav_header(uint64_t n_samples, uint32_t sample_rate);

// Writes the file through a temporary file in the same folder that replaces
// out_path only once it is complete, so a failure never leaves a truncated
// file or destroys an earlier one. Throws WorkerError "OSError" on failure.
void write_wav_file(std::string_view out_path, std::span<const float> samples, uint32_t sample_rate);

}  // namespace qvn
