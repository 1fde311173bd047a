#include "input_conversion.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace qvn::ja {

const ConversionPair kText2MecabTable[184] = {
#include "input_conversion_table.inc"
};

namespace {

// Printable ASCII occupies the first 95 pairs in code order; everything else
// in the table starts with the byte EF (half-width forms).
constexpr std::size_t kAsciiPairs = 95;

const ConversionPair* match_pair(const unsigned char* s, std::size_t remaining) {
  if (s[0] >= 0x20 && s[0] <= 0x7E) return &kText2MecabTable[s[0] - 0x20];
  if (s[0] != 0xEF) return nullptr;
  for (std::size_t i = kAsciiPairs; i < 184; ++i) {
    const std::size_t n = std::strlen(kText2MecabTable[i].source);
    if (n <= remaining && std::memcmp(s, kText2MecabTable[i].source, n) == 0) {
      return &kText2MecabTable[i];
    }
  }
  return nullptr;
}

bool is_variation_selector3(const unsigned char* s, std::size_t remaining) {
  return remaining >= 3 && s[0] == 0xEF && s[1] == 0xB8 && s[2] >= 0x80 && s[2] <= 0x8F;
}

bool is_variation_selector4(const unsigned char* s, std::size_t remaining) {
  if (remaining < 4 || s[0] != 0xF3 || s[1] != 0xA0) return false;
  if (s[2] >= 0x84 && s[2] <= 0x86) return s[3] >= 0x80 && s[3] <= 0xBF;
  if (s[2] == 0x87) return s[3] >= 0x80 && s[3] <= 0xAF;
  return false;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

}  // namespace

int convert_input(char* out, std::size_t out_size, const char* in, std::size_t in_len) {
  if (out_size == 0 || out == nullptr || in == nullptr) return kConvertBadArguments;
  // Positions are ints downstream; a longer text must not wrap to a negative length.
  if (in_len > static_cast<std::size_t>(INT_MAX)) {
    out[0] = '\0';
    return kConvertTooLong;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  const std::size_t len = in_len;
  std::size_t p = 0;
  std::size_t q = 0;
  auto emit = [&](const char* bytes, std::size_t n) {
    if (q + n >= out_size) return false;
    std::memcpy(out + q, bytes, n);
    q += n;
    return true;
  };
  while (p < len) {
    const std::size_t remaining = len - p;
    if (const ConversionPair* pair = match_pair(s + p, remaining)) {
      if (!emit(pair->replacement, std::strlen(pair->replacement))) {
        out[0] = '\0';
        return kConvertTooLong;
      }
      p += std::strlen(pair->source);
      continue;
    }
    if (s[p] < 0x80) {
      if (s[p] == '\t' || s[p] == '\n' || s[p] == '\r') {
        if (!emit("\xe3\x80\x80", 3)) {
          out[0] = '\0';
          return kConvertTooLong;
        }
      }
      ++p;
      continue;
    }
    // A selector at the very start has no base character to drop it from.
    if (q > 0) {
      if (is_variation_selector3(s + p, remaining)) {
        p += 3;
        continue;
      }
      if (is_variation_selector4(s + p, remaining)) {
        p += 4;
        continue;
      }
    }
    std::size_t n = sequence_length(s[p]);
    if (n == 0) {
      std::fputs("WARNING: text2mecab() in text2mecab: Wrong character.\n", stderr);
      ++p;
      continue;
    }
    // Callers pass validated text, but a cut-off sequence must still not
    // pull bytes from past the terminator.
    if (n > remaining) n = remaining;
    if (!emit(in + p, n)) {
      out[0] = '\0';
      return kConvertTooLong;
    }
    p += n;
  }
  out[q] = '\0';
  return kConvertOk;
}

int text2mecab(char* out, std::size_t out_size, const char* in) {
  if (out_size == 0 || out == nullptr || in == nullptr) return kConvertBadArguments;
  return convert_input(out, out_size, in, std::strlen(in));
}

}  // namespace qvn::ja
