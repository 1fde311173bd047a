// The reader's handle and its read, behind the C interface.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "mecab.h"
#include "word_rows.h"

namespace qvn::ja {

inline constexpr std::size_t kConvertedTextBytes = 16384;

// The rows as the output text: ten fields, TAB after the first nine, LF after the tenth.
std::string format_rows(const std::vector<JaWordRow>& rows);

}  // namespace qvn::ja

struct JaReader {
  Mecab mecab;
  NJD njd;
  SRWLOCK lock;
};
