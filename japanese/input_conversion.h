// Converts caller text into the form the analyser's dictionary expects,
// inside a fixed buffer that it never overruns.
#pragma once

#include <cstddef>

namespace qvn::ja {

inline constexpr int kConvertOk = 0;
inline constexpr int kConvertBadArguments = 1;
inline constexpr int kConvertTooLong = 2;

struct ConversionPair {
  const char* source;
  const char* replacement;
};
extern const ConversionPair kText2MecabTable[184];

// 0: out holds the converted text; 1: bad arguments, out untouched;
// 2: does not fit (or in_len does not fit an int), out[0] set to NUL.
int convert_input(char* out, std::size_t out_size, const char* in, std::size_t in_len);

// convert_input over a NUL-terminated text.
int text2mecab(char* out, std::size_t out_size, const char* in);

}  // namespace qvn::ja
