// Text normalisation, sentence split and chunk packing.
#include <gtest/gtest.h>

#include "text_chunks.h"

namespace qvn {
namespace {

// Runs the three stages in their working order: white space is collapsed first, so the splitter
// meets single spaces, and the packer then joins sentences up to max_chars.
std::vector<std::string> chunks_of(const std::string& text, size_t max_chars) {
  return pack_chunks(split_sentences(collapse_whitespace(text)), max_chars);
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A sentence of exactly n code points ending in ".".
std::string sentence(size_t n) { return repeat("a", n - 1) + "."; }

TEST(TextChunks, TableOfTexts) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_chars;
    std::vector<std::string> chunks;
  };
  // The joining space counts towards the limit: 15 + 1 + 10 = 26 is over 20, while 10 + 1 + 9 = 20
  // just fits. A sentence longer than the limit is kept whole, never cut. Sentences split without
  // a space between them are joined with one when packed, as in the ideographic row. The accented
  // row has 21 code points but 39 bytes, so counting bytes would split it.
  const Case cases[] = {
      {"two sentences, one chunk", "Hello world.  How are you?", 250, {"Hello world. How are you?"}},
      {"full stop inside a number", "Version 3.5 is out.", 250, {"Version 3.5 is out."}},
      {"three short sentences pack back", "A. B. C.", 20, {"A. B. C."}},
      {"15 + 10 + 1 > 20 gives two chunks", sentence(15) + " " + sentence(10), 20, {sentence(15), sentence(10)}},
      {"10 + 9 + 1 = 20 is allowed", sentence(10) + " " + sentence(9), 20, {sentence(10) + " " + sentence(9)}},
      {"a long sentence stands alone", repeat("b", 600), 250, {repeat("b", 600)}},
      {"long sentence between packed ones", "A b. " + repeat("c", 30) + ". D e. F g.", 20,
       {"A b.", repeat("c", 30) + ".", "D e. F g."}},
      {"ideographic full stops without spaces", "\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe3\x80\x82\xe6\x98\x8e\xe6\x97\xa5\xe3\x81\xaf\xe3\x80\x82",
       250, {"\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe3\x80\x82 \xe6\x98\x8e\xe6\x97\xa5\xe3\x81\xaf\xe3\x80\x82"}},
      {"ASCII marks need a space after them", "Wait!Really?", 250, {"Wait!Really?"}},
      {"white space of every kind collapses",
       "\t\xe3\x80\x80 One\n\n\xc2\xa0two\xe2\x80\x83\xe2\x80\xa8three \r\n", 250, {"One two three"}},
      {"only ideographic spaces gives nothing", "\xe3\x80\x80\xe3\x80\x80", 250, {}},
      {"empty text gives nothing", "", 250, {}},
      {"zero-width space is no white space", "a\xe2\x80\x8b" "b", 250, {"a\xe2\x80\x8b" "b"}},
      {"invalid byte becomes U+FFFD", "a\xff" "b", 250, {"a\xef\xbf\xbd" "b"}},
      {"code points, not bytes, are counted",
       repeat("\xc3\xa9", 9) + ". " + repeat("\xc3\xa9", 9) + ".", 21, {repeat("\xc3\xa9", 9) + ". " + repeat("\xc3\xa9", 9) + "."}},
      {"Myanmar mark ends a sentence before a letter", "a\xe1\x81\x8b" "b", 3, {"a\xe1\x81\x8b", "b"}},
      {"question and exclamation with spaces", "Yes? No! Maybe.", 5, {"Yes?", "No!", "Maybe."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunks_of(c.text, c.max_chars), c.chunks);
  }
}

TEST(TextChunks, SentenceSplitKeepsMarksAndDropsTheSpace) {
  EXPECT_EQ(split_sentences(U"Hello world. How are you?"), (std::vector<std::u32string>{U"Hello world.", U"How are you?"}));
  EXPECT_EQ(split_sentences(U"End.")[0], U"End.");
  // Each of these marks ends a sentence without a following space, so a second mark becomes a
  // sentence of its own.
  EXPECT_EQ(split_sentences(U"\uFF01\uFF01"), (std::vector<std::u32string>{U"\uFF01", U"\uFF01"}));
  EXPECT_TRUE(split_sentences(U"").empty());
}

TEST(TextChunks, Utf8DecodingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string code_points;
  };
  // A sequence cut short yields one U+FFFD for its lead byte, and decoding resumes at the next
  // byte, which is then a lone continuation: two in all. Following bytes are masked without a
  // check, so C3 41 gives (3 << 6) | 1 = 0xC1. Some literals are written in two pieces because a
  // hex escape would otherwise take in the letter after it.
  const Case cases[] = {
      {"ASCII", "ab", U"ab"},
      {"two bytes", "\xc3\xa9", U"\u00e9"},
      {"three bytes", "\xe6\x97\xa5", U"\u65e5"},
      {"four bytes", "\xf0\x9f\x99\x82", U"\U0001F642"},
      {"lone continuation byte", "\x80" "a", U"\uFFFDa"},
      {"byte 0xFF", "\xff", U"\uFFFD"},
      {"lead byte cut at the end", "a\xe6\x97", U"a\uFFFD\uFFFD"},
      {"following bytes are not checked", "\xc3" "A", std::u32string(1, char32_t(0x0C1))},
      {"overlong form decoded as it comes", "\xc0\xaf", U"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf32(c.bytes), c.code_points);
  }
}

TEST(TextChunks, Utf8EncodingRoundTripsEveryLength) {
  // One code point for each encoded length from one to four bytes, plus U+FFFD, which must survive
  // as an ordinary character.
  const std::u32string text = U"a\u00e9\u65e5\U0001F642\uFFFD";
  EXPECT_EQ(utf32_to_utf8(text), "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xef\xbf\xbd");
  EXPECT_EQ(utf8_to_utf32(utf32_to_utf8(text)), text);
}

TEST(TextChunks, TrimWhitespaceTable) {
  // Only space, tab, carriage return and line feed are trimmed, and only at the ends. The
  // ideographic space, vertical tab and form feed stay, unlike the ideographic space in
  // collapse_whitespace.
  const std::pair<std::string, std::string> cases[] = {
      {"\t  text\r\n", "text"},
      {" a \t b ", "a \t b"},
      {" \t\r\n", ""},
      {"", ""},
      {"\xe3\x80\x80word ", "\xe3\x80\x80word"},
      {"\vword\f", "\vword\f"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_whitespace(text), expected);
  }
}

}  // namespace
}  // namespace qvn
