// Small UTF-8 and field helpers shared by every stage of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::ja {

using CodePoint = std::uint32_t;

// Strict decoder: rejects overlong forms, surrogates, values above U+10FFFF,
// stray continuation bytes and sequences cut off by the end. With out NULL
// it only checks, so a long text costs no storage.
bool utf8_to_code_points(std::string_view text, std::vector<CodePoint>* out);

std::string code_point_to_utf8(CodePoint cp);

// n separators give n + 1 fields; the empty string gives one empty field.
std::vector<std::string> split_fields(std::string_view text, char separator);

std::string join_fields(const std::vector<std::string>& fields, std::string_view separator,
                        std::size_t start);

// Position of cp in a UTF-8 character list, counted in characters, or -1.
int index_of_code_point(std::string_view list, CodePoint cp);

}  // namespace qvn::ja
