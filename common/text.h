// Text inside the programs is UTF-8; Windows names are UTF-16 and may hold
// unpaired surrogates, which WTF-8 carries through unchanged. These
// conversions are the only place where the two forms meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn {

std::string wtf8FromUtf16(std::u16string_view text);
// Appends one code point; a surrogate gets its generalised three-byte form.
void appendWtf8(std::string& out, std::uint32_t codePoint);
// Invalid bytes become U+FFFD; a generalised surrogate becomes that unit.
std::u16string utf16FromWtf8(std::string_view text);

char asciiLower(char c);
bool asciiEqualIgnoreCase(std::string_view a, std::string_view b);
bool asciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace qvn
