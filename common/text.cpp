/*
 * Converts between UTF-16 and WTF-8 and compares ASCII text without regard to case. Both
 * directions keep a lone surrogate, so UTF-16 text comes back unchanged after a round trip.
 */
#include "common/text.h"

#include <cstdint>

namespace qvn {

void appendWtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC. Surrogates pass through here as
    // well.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string wtf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // Only a high unit directly followed by a low one is joined; any other surrogate is appended
    // alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    appendWtf8(out, cp);
  }
  return out;
}

std::u16string utf16FromWtf8(std::string_view text) {
  std::u16string out;
  // Enough for the whole result, since no byte yields more than one unit.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // The result for a bad byte. Just that byte is consumed and decoding resumes at the next, so
    // E2 82 41 gives two U+FFFD and then A.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      std::size_t want = 0;
      std::uint32_t v = 0;
      if (c >= 0xC2 && c <= 0xDF) { want = 2; v = c & 0x1F; }
      else if (c >= 0xE0 && c <= 0xEF) { want = 3; v = c & 0x0F; }
      else if (c >= 0xF0 && c <= 0xF4) { want = 4; v = c & 0x07; }
      bool ok = want > 0 && i + want <= n;
      for (std::size_t k = 1; ok && k < want; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (s[i + k] & 0x3F);
      }
      // Overlong forms are refused but surrogates are not, so ED A0 80 becomes the single unit
      // D800.
      if (ok && want == 3 && v < 0x800) ok = false;
      if (ok && want == 4 && (v < 0x10000 || v > 0x10FFFF)) ok = false;
      if (ok) {
        cp = v;
        len = want;
      }
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits in two: U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Changes A to Z only, whatever the locale, so bytes of multi-byte characters stay as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiEqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool asciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiEqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace qvn
