/*
 * Decodes UTF-8 to code points, tidies the white space, cuts the text into sentences and packs
 * them into UTF-8 chunks. The steps build on each other in that order: split_sentences looks for
 * U+0020 alone after a mark, so tabs and line feeds must have gone through collapse_whitespace
 * first, and pack_chunks puts back the spaces that splitting removed. No state is kept between
 * calls.
 */
#include "text_chunks.h"

namespace qvn {

namespace {
bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string trim_whitespace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_trim_byte(text[begin])) ++begin;
  while (end > begin && is_trim_byte(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The high bits of the lead byte give the sequence length, and the low bits of all its bytes are
// joined: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
std::u32string utf8_to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const size_t n = text.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (size_t p = 0; p < n;) {
    const unsigned char b = at(p);
    // Continuation bytes after a lead byte are taken as they come: the
    // engine's tokenizer sees the same text the caller sent.
    if (b < 0x80) {
      out.push_back(b);
      p += 1;
    } else if ((b & 0xE0) == 0xC0 && p + 1 < n) {
      out.push_back(((b & 0x1Fu) << 6) | (at(p + 1) & 0x3Fu));
      p += 2;
    } else if ((b & 0xF0) == 0xE0 && p + 2 < n) {
      out.push_back(((b & 0x0Fu) << 12) | ((at(p + 1) & 0x3Fu) << 6) | (at(p + 2) & 0x3Fu));
      p += 3;
    } else if ((b & 0xF8) == 0xF0 && p + 3 < n) {
      out.push_back(((b & 0x07u) << 18) | ((at(p + 1) & 0x3Fu) << 12) | ((at(p + 2) & 0x3Fu) << 6) |
                    (at(p + 3) & 0x3Fu));
      p += 4;
    } else {
      // Only one byte is consumed here, so the loop moves on and decoding resumes at the next
      // byte: E2 82 at the end of the text becomes two U+FFFD.
      out.push_back(0xFFFD);
      p += 1;
    }
  }
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char32_t cp : text) {
    // The size of the code point picks the shortest form, with six bits in each byte after the
    // first: U+00E9 becomes C3 A9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_collapsible_space(char32_t c) {
  // The no-break space U+00A0 and the separators U+001C to U+001F count as white space; the
  // zero-width space U+200B does not and stays in the text.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string collapse_whitespace(std::string_view text) {
  const std::u32string decoded = utf8_to_utf32(text);
  std::u32string out;
  out.reserve(decoded.size());
  bool space_pending = false;
  for (char32_t c : decoded) {
    if (is_collapsible_space(c)) {
      // A run is only remembered here. The space is written when a further character arrives, so a
      // run at the end disappears, and the check for an empty out drops one at the start.
      space_pending = true;
      continue;
    }
    if (space_pending && !out.empty()) out.push_back(U' ');
    out.push_back(c);
    space_pending = false;
  }
  return out;
}

// "Hi. It is 3.5 now?" gives "Hi." and "It is 3.5 now?". The last mark has no space after it, so
// that sentence is added by the remainder step after the loop.
std::vector<std::u32string> split_sentences(std::u32string_view text) {
  std::vector<std::u32string> sentences;
  std::u32string current;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = text[i];
    current.push_back(c);
    const bool space_follows = i + 1 < n && text[i + 1] == U' ';
    // ASCII marks end a sentence only before a space, so "3.5" and "a.b"
    // stay whole; the full-width and Myanmar marks need no space after them.
    const bool ends = ((c == U'.' || c == U'!' || c == U'?') && space_follows) || c == 0x3002 || c == 0xFF01 ||
                      c == 0xFF1F || c == 0x104B;
    if (ends) {
      sentences.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before it is filled again.
      current.clear();
      // Skips the space, which would otherwise begin the next sentence and be doubled when
      // pack_chunks joins the two.
      if (space_follows) ++i;
    }
  }
  if (!current.empty()) sentences.push_back(std::move(current));
  return sentences;
}

// With a limit of 10 and sentences of 4, 5 and 3 code points, 4 + 5 + 1 = 10 still fits, so the
// first two share a chunk; 10 + 3 + 1 = 14 does not, so the third starts a new one.
std::vector<std::string> pack_chunks(const std::vector<std::u32string>& sentences, size_t max_chunk_chars) {
  std::vector<std::string> chunks;
  std::u32string chunk;
  for (const std::u32string& sentence : sentences) {
    if (sentence.empty()) continue;
    if (chunk.empty()) {
      // The first sentence of a chunk is taken without a length check, which is how one above the
      // limit passes through whole.
      chunk = sentence;
    } else if (chunk.size() + sentence.size() + 1 > max_chunk_chars) {
      chunks.push_back(utf32_to_utf8(chunk));
      chunk = sentence;
    } else {
      chunk.push_back(U' ');
      chunk += sentence;
    }
  }
  if (!chunk.empty()) chunks.push_back(utf32_to_utf8(chunk));
  return chunks;
}

}  // namespace qvn
