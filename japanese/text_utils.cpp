/*
 * Converts between UTF-8 bytes and code points, and cuts and joins text at a separator. The
 * decoder checks as it goes, and index_of_code_point runs it over the whole list on each call. The
 * encoder turns one code point back into bytes. Joining split fields from 0 with the same
 * separator gives back the text, so a line can be split, changed and rebuilt.
 */
#include "text_utils.h"

namespace qvn::ja {

bool utf8_to_code_points(std::string_view text, std::vector<CodePoint>* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    std::size_t len;
    CodePoint cp;
    CodePoint min;
    if (lead < 0x80) {
      len = 1, cp = lead, min = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Written as a subtraction so it cannot overflow; it also keeps s[i + k] below inside the
    // text.
    if (len > n - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = s[i + k];
      if (c < 0x80 || c > 0xBF) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // min is the smallest value that needs len bytes: C0 80 decodes to 0, below 0x80, and is
    // refused. Code points appended before a failure stay in out.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    if (out) out->push_back(cp);
    i += len;
  }
  return true;
}

// Does not check cp, so callers pass values that came from the decoder. U+3042 becomes E3 81 82.
std::string code_point_to_utf8(CodePoint cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::vector<std::string> split_fields(std::string_view text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, at - start));
    // This may equal text.size(); the next round then adds an empty last field, so "a," gives "a"
    // and "".
    start = at + 1;
  }
}

std::string join_fields(const std::vector<std::string>& fields, std::string_view separator,
                        std::size_t start) {
  std::string out;
  for (std::size_t i = start; i < fields.size(); ++i) {
    if (i > start) out += separator;
    out += fields[i];
  }
  return out;
}

int index_of_code_point(std::string_view list, CodePoint cp) {
  std::vector<CodePoint> cps;
  // One bad byte in list gives -1, even when cp stands before it.
  if (!utf8_to_code_points(list, &cps)) return -1;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == cp) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qvn::ja
