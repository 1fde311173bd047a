// The reader's stages as plain functions: conversion, decoding, fix-ups,
// digit split, word rules and the numeral re-parse's pieces.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "input_conversion.h"
#include "numeral_reparse.h"
#include "text_utils.h"
#include "token_fixups.h"
#include "word_rows.h"
#include "word_rules.h"

extern "C" {
#include "mecab2njd.h"
}

namespace qvn::ja {
namespace {

// Failure and a legitimately empty conversion both come back as an empty string, so a caller that
// must tell them apart passes status. The buffer starts out full of 'x', not zeros, so the result
// is right only if text2mecab writes its own terminating NUL.
std::string convert(const std::string& in, std::size_t out_size = 64, int* status = nullptr) {
  std::vector<char> out(out_size, 'x');
  const int s = text2mecab(out.data(), out.size(), in.c_str());
  if (status) *status = s;
  return s == kConvertOk ? std::string(out.data()) : std::string();
}

// Half-width input becomes full-width, tab, LF and CR each become a full-width space, and other
// control bytes vanish. A voicing mark joins the kana before it where such a kana exists (ｶﾞ gives
// ガ) and is dropped otherwise (ﾜﾞ gives ワ). Variation selectors are dropped only once some output
// precedes them. Split literals such as "a\x01" "b" stop the hex escape from swallowing the next
// letter.
TEST(InputConversion, ConvertsAsTheTableSays) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC 123", "ＡＢＣ　１２３"},
      {"a\tb\nc", "ａ　ｂ　ｃ"},
      {"a\rb", "ａ　ｂ"},
      {"a\x01" "b\x7f", "ａｂ"},
      {"ｶﾞｷﾞ", "ガギ"},
      {"ﾜﾞ", "ワ"},
      {"ﾟ", ""},
      {"ｳﾞｧ", "ヴァ"},
      {"ﾊﾟﾝ", "パン"},
      {"｡｢､･ｦｧｰﾝ", "。「、・ヲァーン"},
      {"漢\xf3\xa0\x84\x80", "漢"},                 // U+E0100 after a kanji
      {"漢\xf3\xa0\x87\xaf" "字", "漢字"},          // U+E01EF, the last one
      {"漢\xf3\xa0\x87\xb0", "漢\xf3\xa0\x87\xb0"},  // U+E01F0 is no selector
      {"葛\xef\xb8\x80", "葛"},                      // U+FE00
      {"\xef\xb8\x8f" "a", "\xef\xb8\x8f" "ａ"},    // nothing written before it
      {"\\100", "￥１００"},
      {"~'\"`-", "〜’”‘−"},
      {"", ""},
      {"日本語", "日本語"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.in), c.out) << c.in;
}

// The size passed in counts the NUL, so one full-width character needs 4 bytes, while an input
// that converts to nothing fits in 1.
TEST(InputConversion, NeverWritesPastTheBuffer) {
  struct Case {
    const char* in;
    std::size_t out_size;
    int status;
  } cases[] = {
      {"a", 3, kConvertTooLong},  // 3 bytes of "ａ" need a fourth for the NUL
      {"a", 4, kConvertOk},
      {"\t", 3, kConvertTooLong},
      {"\t", 4, kConvertOk},
      {"漢", 3, kConvertTooLong},
      {"漢", 4, kConvertOk},
      {"", 1, kConvertOk},
      {"\x01", 1, kConvertOk},
  };
  for (const Case& c : cases) {
    // Eight extra bytes of 'x' lie beyond the size the converter is told about, so an overrun
    // lands in memory the test owns and can inspect.
    std::vector<char> out(c.out_size + 8, 'x');
    EXPECT_EQ(text2mecab(out.data(), c.out_size, c.in), c.status) << c.in << " in " << c.out_size;
    // An overflow leaves an empty string, not a truncated conversion, so a caller that ignores the
    // status gets no half-written text.
    if (c.status == kConvertTooLong) EXPECT_EQ(out[0], '\0');
    for (std::size_t i = c.out_size; i < out.size(); ++i) ASSERT_EQ(out[i], 'x') << "wrote past the end";
  }
}

// With a size of 0 there is no room even for the NUL, so refusal has to leave the buffer as it
// was. This differs from the too-long case, which does write an empty string.
TEST(InputConversion, RefusesBadArgumentsWithoutTouchingTheBuffer) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(text2mecab(out, 0, "a"), kConvertBadArguments);
  EXPECT_EQ(text2mecab(nullptr, 4, "a"), kConvertBadArguments);
  EXPECT_EQ(text2mecab(out, 4, nullptr), kConvertBadArguments);
  EXPECT_EQ(out[0], 'x');
}

TEST(InputConversion, ALengthBeyondIntIsTooLongAndNothingIsRead) {
  // Only the length is consulted: the guard must come before any byte is read.
  char out[8] = "xxxxxxx";
  const char tiny[] = "a";
  // The cast comes before the addition because INT_MAX + 1 in int would overflow, which is
  // undefined. The array really holds two bytes, so reading up to the claimed length would run far
  // outside it.
  EXPECT_EQ(convert_input(out, sizeof out, tiny, static_cast<std::size_t>(INT_MAX) + 1), kConvertTooLong);
  EXPECT_EQ(out[0], '\0');
}

TEST(InputConversion, AStrayByteIsSkippedWithAWarning) {
  ::testing::internal::CaptureStderr();
  // 0x80 is a continuation byte with no lead and 0xff cannot occur in UTF-8. Each is dropped with
  // one warning, the conversion carries on and still reports success, since convert would
  // otherwise return an empty string.
  EXPECT_EQ(convert("a\x80" "b\xff"), "ａｂ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: text2mecab() in text2mecab: Wrong character.\n"
            "WARNING: text2mecab() in text2mecab: Wrong character.\n");
}

// Entries 0 to 94 follow printable ASCII, so the index is the code minus 0x20 ('~' is 0x7E, giving
// 94). Kana with a voicing mark fill 95 to 120, the single half-width forms 121 to 181, and the
// bare marks come last. A first-match scan in this order finds ｶﾞ before ｶ; with the groups
// swapped it would match ｶ and then lose the mark. Inserting an entry shifts every index after it.
TEST(InputConversion, TableOrderPutsMarkedKanaFirst) {
  EXPECT_STREQ(kText2MecabTable[0].source, " ");
  EXPECT_STREQ(kText2MecabTable[94].source, "~");
  EXPECT_STREQ(kText2MecabTable[95].source, "ｳﾞ");
  EXPECT_STREQ(kText2MecabTable[95].replacement, "ヴ");
  EXPECT_STREQ(kText2MecabTable[120].source, "ﾎﾟ");
  EXPECT_STREQ(kText2MecabTable[121].source, "｡");
  EXPECT_STREQ(kText2MecabTable[181].source, "ﾝ");
  EXPECT_STREQ(kText2MecabTable[182].replacement, "");
  EXPECT_STREQ(kText2MecabTable[183].source, "ﾟ");
}

// The refused inputs cover a stray continuation byte, overlong forms (C0 80, E0 9F BF, F0 8F BF
// BF), surrogates (ED A0 80 is U+D800), values above U+10FFFF, truncated or broken sequences, and
// lead bytes that would start five bytes. U+D7FF and U+10FFFF are the last values before two of
// those limits and must still decode.
TEST(Utf8, StrictDecoding) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<CodePoint> cps;
  } cases[] = {
      {"", true, {}},
      {"aé漢😀", true, {0x61, 0xE9, 0x6F22, 0x1F600}},
      {"\xf4\x8f\xbf\xbf", true, {0x10FFFF}},
      {"\xed\x9f\xbf", true, {0xD7FF}},
      {"\x80", false, {}},
      {"a\xbf", false, {}},
      {"\xc0\x80", false, {}},
      {"\xc1\xbf", false, {}},
      {"\xe0\x9f\xbf", false, {}},
      {"\xf0\x8f\xbf\xbf", false, {}},
      {"\xed\xa0\x80", false, {}},
      {"\xed\xbf\xbf", false, {}},
      {"\xf4\x90\x80\x80", false, {}},
      {"\xe6\xbc", false, {}},
      {"\xe6\x41\xa2", false, {}},
      {"\xf8\x88\x80\x80\x80", false, {}},
      {"\xff", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<CodePoint> cps;
    EXPECT_EQ(utf8_to_code_points(c.in, &cps), c.ok) << ::testing::PrintToString(c.in);
    // After a failure only the return value is checked, so what the vector then holds is left
    // open.
    if (c.ok) {
      EXPECT_EQ(cps, c.cps);
      std::string back;
      // Encoding the code points again must give the original bytes, which ties code_point_to_utf8
      // to the decoder over lengths of one to four bytes.
      for (CodePoint cp : cps) back += code_point_to_utf8(cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(Fields, SplitJoinAndIndex) {
  // Splitting keeps empty fields, so n separators give n + 1 fields, and an empty string gives one
  // empty field instead of none. Column positions in dictionary lines depend on this.
  EXPECT_EQ(split_fields("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split_fields("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  // The last argument is the first field to join. A start at or beyond the end gives an empty
  // string and is not an error.
  EXPECT_EQ(join_fields({"a", "b", "c"}, ", ", 1), "b, c");
  EXPECT_EQ(join_fields({"a"}, ",", 1), "");
  EXPECT_EQ(join_fields({"a"}, ",", 5), "");
  // The index counts characters, not bytes: 二 is at index 2 although it starts at byte 6. A
  // missing character gives -1.
  EXPECT_EQ(index_of_code_point("〇一二", 0x4E8C), 2);
  EXPECT_EQ(index_of_code_point("〇一二", 0x4E09), -1);
}

// Besides ordinary letters and digits, numbers such as ² (0xB2) and 〇 (0x3007) count as word
// characters, while punctuation in either width does not. The later values probe the edges of the
// table, where 0x323AF is the final code point inside.
TEST(WordCharacters, LettersAndNumbersOfUnicode15) {
  struct Case {
    CodePoint cp;
    bool word;
  } cases[] = {
      {'0', true},     {'9', true},      {'A', true},     {'z', true},      {'!', false},
      {0xAA, true},    {0xB2, true},     {0xB4, false},   {0xB5, true},     {0x3042, true},
      {0x30FC, true},  {0x3001, false},  {0xFF01, false}, {0xFF1F, false},  {0x2026, false},
      {0x266A, false}, {0xFF21, true},   {0x4E00, true},  {0x3007, true},   {0x31350, true},
      {0x323AF, true}, {0x323B0, false}, {0x2EBF0, false},  // added after 15.0
      {0x11F04, true},  // Kawi, new in 15.0
  };
  for (const Case& c : cases) EXPECT_EQ(is_word_character(c.cp), c.word) << std::hex << c.cp;
  EXPECT_EQ(kWordCharacterRanges[0].low, 0x30u);
  EXPECT_EQ(kWordCharacterRanges[746].high, 0x323AFu);
  // Each range must start at least two past the end of the previous one, because ranges that touch
  // should have been merged. After a range ending at 0x39 the next may start at 0x3B but not at
  // 0x3A. The count 747 is fixed here and must change along with the table.
  for (std::size_t i = 1; i < 747; ++i) {
    ASSERT_GT(kWordCharacterRanges[i].low, kWordCharacterRanges[i - 1].high + 1) << "merged and sorted";
  }
}

TEST(SymbolFeatures, DefaultsAndOwnReadings) {
  struct Case {
    CodePoint cp;
    const char* feature;
  } cases[] = {
      {0xFF03, "記号,一般,*,*,*,*,＃,＃,＃,*/*,*"},
      {0x3012, "記号,一般,*,*,*,*,〒,ユウビンバンゴウ,ユービンバンゴー,5/8,*"},
      {0x2019, "記号,括弧閉,*,*,*,*,’,、,、,*/*,*"},
      {0x300C, "記号,括弧開,*,*,*,*,「,「,「,*/*,*"},
      {0x3000, "記号,空白,*,*,*,*,　,　,　,*/*,*"},
      {0xFF0C, "記号,読点,*,*,*,*,，,，,，,*/*,*"},
      {0xFF0E, "記号,句点,*,*,*,*,．,．,．,*/*,*"},
      {0xA5, "記号,一般,*,*,*,*,¥,エン,エン,1/2,*"},
      {0xFFE5, "記号,一般,*,*,*,*,￥,エン,エン,1/2,*"},
      {0xFF01, "記号,一般,*,*,*,*,！,！,！,*/*,*"},
  };
  for (const Case& c : cases) EXPECT_STREQ(symbol_feature(c.cp), c.feature) << std::hex << c.cp;
  // A null result means the symbol has no entry. Callers have to check for it before using the
  // pointer as a string.
  EXPECT_EQ(symbol_feature(0x266A), nullptr);
  EXPECT_EQ(symbol_feature(0x41), nullptr);
}

// A run is split only if its feature has no reading, it is longer than one character, it contains
// ！ or ？, and no letter is in it. Each character then takes its symbol_feature line. One without
// an entry, such as ♪, keeps the unknown feature of the original run. A line that is not valid
// UTF-8 passes through whole.
TEST(ExclamationSplit, SplitsOnlyUnknownSymbolRunsWithAMark) {
  const std::string own = "記号,サ変接続,*,*,*,*,*";
  struct Case {
    std::string line;
    std::vector<std::string> out;
  } cases[] = {
      {"！？," + own,
       {"！,記号,一般,*,*,*,*,！,！,！,*/*,*", "？,記号,一般,*,*,*,*,？,？,？,*/*,*"}},
      {"…！," + own, {"…,記号,一般,*,*,*,*,…,…,…,*/*,*", "！,記号,一般,*,*,*,*,！,！,！,*/*,*"}},
      {"♪！," + own, {"♪," + own, "！,記号,一般,*,*,*,*,！,！,！,*/*,*"}},
      {"Ａ！," + own, {"Ａ！," + own}},
      {"！," + own, {"！," + own}},
      {"……," + own, {"……," + own}},
      {"！？,記号,一般,*,*,*,*,！？,！？,！？,*/*,*", {"！？,記号,一般,*,*,*,*,！？,！？,！？,*/*,*"}},
      {"\xff！," + own, {"\xff！," + own}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    split_exclamations(c.line, &out);
    EXPECT_EQ(out, c.out) << c.line;
  }
}

// Space rows are dropped, but a numeral separated from the previous numeral only by spaces gets a
// thirteenth field of 0. An existing thirteenth field is overwritten, so ",1" becomes ",0". An
// unknown numeral has just eight fields and stays as it is, since an appended 0 would land in the
// wrong column. A noun between the two numerals prevents the mark.
TEST(SpaceRemoval, MarksANumeralAfterANumeralAcrossSpaces) {
  const std::string three = "三,名詞,数,*,*,*,*,三,サン,サン,0/2,C3";
  const std::string five = "五,名詞,数,*,*,*,*,五,ゴ,ゴ,1/1,C3";
  const std::string space = "　,記号,空白,*,*,*,*,　,　,　,*/*,*";
  const std::string noun = "本,名詞,一般,*,*,*,*,本,ホン,ホン,1/2,C3";
  const std::string unknown_numeral = "五,名詞,数,*,*,*,*,*";
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{three, space, five}, {three, five + ",0"}},
      {{three, space, space, five}, {three, five + ",0"}},
      {{three, five}, {three, five}},
      {{three, space, noun}, {three, noun}},
      {{noun, space, five}, {noun, five}},
      {{space, five}, {five}},
      {{space, space}, {}},
      {{three, space, unknown_numeral}, {three, unknown_numeral}},
      {{three, space, five + ",1"}, {three, five + ",0"}},
      {{three, space, noun, five}, {three, noun, five}},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_spaces(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Each character of an unknown run gets a full line of its own, with − read as a pause of zero
// morae. The second half lists what stays whole: zeros only, minus signs only, a single digit, a
// run containing a letter, and a run that already has a reading.
TEST(DigitRunSplit, UnknownDigitRunsBecomeOneWordPerCharacter) {
  const std::string unknown = ",名詞,数,*,*,*,*,*";
  const std::vector<std::string> split = split_digit_runs({"１２−３４" + unknown});
  EXPECT_EQ(split, (std::vector<std::string>{
                       "１,名詞,数,*,*,*,*,１,イチ,イチ,0/2,C3",
                       "２,名詞,数,*,*,*,*,２,ニ,ニ,0/1,C3",
                       "−,記号,一般,*,*,*,*,−,、,、,0/0,*",
                       "３,名詞,数,*,*,*,*,３,サン,サン,0/2,C3",
                       "４,名詞,数,*,*,*,*,４,ヨン,ヨン,0/2,C3",
                   }));
  EXPECT_EQ(split_digit_runs({"零〇九" + unknown}), (std::vector<std::string>{
                                                      "零,名詞,数,*,*,*,*,零,ゼロ,ゼロ,0/2,C3",
                                                      "〇,名詞,数,*,*,*,*,〇,ゼロ,ゼロ,0/2,C3",
                                                      "九,名詞,数,*,*,*,*,九,キュー,キュー,0/2,C3",
                                                  }));
  for (const std::string& kept : {"〇〇" + unknown, "−−" + unknown, "５" + unknown, "５Ａ" + unknown,
                                  std::string("１２,名詞,数,*,*,*,*,１２,ジューニ,ジューニ,3/3,C3")}) {
    EXPECT_EQ(split_digit_runs({kept}), std::vector<std::string>{kept}) << kept;
  }
}

// An empty set of lines counts as success. The row vector starts with one stale element to show
// that it is emptied, while the word already in the list must stay.
TEST(WordRows, NoLinesLeaveTheListAlone) {
  NJD njd;
  NJD_initialize(&njd);
  std::vector<std::string> one = {"本,名詞,一般,*,*,*,*,本,ホン,ホン,1/2,C3"};
  // These pointers refer to the storage of the strings in one, which therefore has to outlive the
  // mecab2njd call.
  std::vector<char*> ptrs = {one[0].data()};
  mecab2njd(&njd, ptrs.data(), 1);
  std::vector<JaWordRow> rows(1);
  EXPECT_TRUE(build_word_rows(&njd, {}, &rows));
  EXPECT_TRUE(rows.empty());
  // This is an ASSERT because the next line dereferences head.
  ASSERT_NE(njd.head, nullptr);
  EXPECT_STREQ(NJDNode_get_string(njd.head), "本");
  NJD_clear(&njd);
}

// Two equal rows go in so that linking between nodes is exercised as well as the fields. orig
// differs from surface, which would expose a swap of the two.
TEST(WordRows, RowsSurviveTheTripThroughTheList) {
  JaWordRow r;
  r.surface = "行こ", r.pos = "動詞", r.pos_group1 = "自立", r.pos_group2 = "*", r.pos_group3 = "*";
  r.ctype = "五段・カ行促音便", r.cform = "未然ウ接続", r.orig = "行く", r.read = "イコ", r.pron = "イコ";
  r.chain_rule = "C1", r.acc = 0, r.mora_size = 2, r.chain_flag = 1;
  NJD njd;
  NJD_initialize(&njd);
  ASSERT_TRUE(rows_to_njd(&njd, {r, r}));
  const std::vector<JaWordRow> back = njd_to_rows(&njd);
  // The list is freed before the rows are compared, so they must own their text and not point into
  // the nodes. Clearing here also releases the list when the size assertion below ends the test
  // early.
  NJD_clear(&njd);
  ASSERT_EQ(back.size(), 2u);
  for (const JaWordRow& b : back) {
    EXPECT_EQ(std::tie(b.surface, b.pos, b.pos_group1, b.ctype, b.cform, b.orig, b.read, b.pron, b.chain_rule),
              std::tie(r.surface, r.pos, r.pos_group1, r.ctype, r.cform, r.orig, r.read, r.pron, r.chain_rule));
    EXPECT_EQ(std::tie(b.acc, b.mora_size, b.chain_flag), std::tie(r.acc, r.mora_size, r.chain_flag));
  }
}

// Each アキャ is 9 bytes and two morae (ア and キャ), so 300 of them make 2700 bytes and 600 morae. A
// piece may hold 384 bytes, or 128 kana, but 128 kana from the start would end on キ and leave ャ to
// open the next piece. The cut must move back to at least 381 bytes. At least eight pieces are
// needed.
TEST(WordRows, LongKanaRowsAreCutWhereTheMoraeAllow) {
  JaWordRow r;
  r.pos = "フィラー";
  r.pos_group1 = r.pos_group2 = r.pos_group3 = r.ctype = r.cform = r.chain_rule = "*";
  std::string surface, pron;
  for (int i = 0; i < 300; ++i) {
    surface += "アキャ";
    pron += "アキャ";
  }
  r.surface = r.orig = surface;
  r.read = r.pron = pron;
  r.mora_size = 600;
  const std::vector<JaWordRow> pieces = bound_long_rows({r});
  ASSERT_GT(pieces.size(), 1u);
  std::string joined_surface, joined_pron;
  int morae = 0;
  // Nothing may be lost or doubled by cutting: the pieces joined in order must give back the text,
  // and their mora counts must add up to the original 600.
  for (const JaWordRow& p : pieces) {
    EXPECT_LE(p.pron.size(), 384u);
    EXPECT_FALSE(p.surface.starts_with("ャ")) << "a cut inside the mora キャ";
    joined_surface += p.surface;
    joined_pron += p.pron;
    morae += p.mora_size;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 2700-byte strings.
  EXPECT_TRUE(joined_surface == surface);
  EXPECT_TRUE(joined_pron == pron);
  EXPECT_EQ(morae, 600);
  // The copy keeps mora_size at 600 while its text shrinks to two kana, and it is still not cut,
  // so the length of the text decides and not the mora count.
  JaWordRow short_row = r;
  short_row.surface = short_row.orig = short_row.read = short_row.pron = "アア";
  EXPECT_EQ(bound_long_rows({short_row}).size(), 1u);
}

// Text fields that are not given hold "*", the dictionary's mark for an unset value. acc,
// mora_size and chain_flag keep whatever JaWordRow starts with, so a case that depends on a
// particular value sets it.
JaWordRow row(const std::string& surface, const std::string& pos, const std::string& group1 = "*") {
  JaWordRow r;
  r.surface = r.orig = surface;
  r.pos = pos;
  r.pos_group1 = group1;
  r.pos_group2 = r.pos_group3 = r.ctype = r.cform = r.read = r.pron = r.chain_rule = "*";
  return r;
}

// A 〇 is read ゼロ when its run touches a digit, directly or across a separator such as − or ，.
// Zeros alone, zeros before a dangling −, and zeros after an ordinary word stay unread. In ０３−〇〇
// only the two 〇 change; the full-width ０ is left alone.
TEST(ZeroRule, ReadsZeroOnlyInNumericRuns) {
  // Every row is tagged as a general symbol, digits included, so the rule has to recognise
  // numerals by their surface and not by part of speech.
  auto digits = [](std::initializer_list<const char*> surfaces) {
    std::vector<JaWordRow> rows;
    for (const char* s : surfaces) rows.push_back(row(s, "記号", "一般"));
    return rows;
  };
  struct Case {
    std::vector<JaWordRow> rows;
    std::vector<bool> zero;
  } cases[] = {
      {digits({"二", "〇", "〇", "五"}), {false, true, true, false}},
      {digits({"〇", "〇"}), {false, false}},
      {digits({"〇"}), {false}},
      {digits({"０", "３", "−", "〇", "〇"}), {false, false, false, true, true}},
      {digits({"〇", "〇", "−", "５"}), {true, true, false, false}},
      {digits({"〇", "〇", "−"}), {false, false, false}},
      {digits({"本", "〇", "〇"}), {false, false, false}},
      {digits({"５", "，", "〇", "〇"}), {false, false, true, true}},
  };
  for (Case& c : cases) {
    apply_zero_rule(&c.rows);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const JaWordRow& r = c.rows[i];
      // A converted row must change in all of these fields together. A new reading with the old
      // part of speech or mora count would mislead whatever uses the row next.
      const bool zero = r.pron == "ゼロ" && r.read == "ゼロ" && r.pos == "名詞" && r.pos_group1 == "数" &&
                        r.mora_size == 2;
      EXPECT_EQ(zero, c.zero[i]) << "case starting " << c.rows[0].surface << ", row " << i;
    }
  }
  // With no digit nearby, a counter word behind the zeros is enough to make them numeric. Only
  // pos_group2 marks 番 as a counter here.
  std::vector<JaWordRow> counted = digits({"〇", "〇", "番"});
  counted[2].pos_group2 = "助数詞";
  apply_zero_rule(&counted);
  EXPECT_EQ(counted[0].pron, "ゼロ");
  EXPECT_EQ(counted[1].pron, "ゼロ");
}

// Each case passes through the whole of apply_pair_rules, and its check looks only at the fields
// it is about. Several cases come in pairs, one that meets a rule's condition and one that just
// misses it, so loosening a condition shows up as well as breaking it.
TEST(PairRules, EachRuleChangesWhatItNames) {
  struct Case {
    const char* name;
    std::vector<JaWordRow> rows;
    std::function<void(const std::vector<JaWordRow>&)> check;
  };
  // The row is taken by value, so the templates nai and verb0 can be varied in one case without
  // affecting the others.
  auto with = [](JaWordRow r, auto&& f) {
    f(r);
    return r;
  };
  JaWordRow nai = with(row("ない", "助動詞"), [](JaWordRow& r) { r.orig = "ない"; });
  JaWordRow verb0 = with(row("見", "動詞", "自立"), [](JaWordRow& r) { r.acc = 0; r.mora_size = 1; });
  // After ない, the 助動詞 part of a chain rule is replaced by 助動詞%F1 at the front, and other parts
  // stay, even a bare "*". For 湖 the morae of the chained nouns are summed: 1 + 2 = 3 gives C3,
  // but a chain_flag of 0 on 山 stops the count at 2. A continuative form accented on its final
  // mora moves the accent one back (3 becomes 2), except with one mora, where there is nowhere to
  // go. After お or ご, an accent inside the word is kept with C1, and one on the last mora becomes
  // 0 with C4.
  std::vector<Case> cases = {
      {"ない + の keeps the non-auxiliary parts",
       {nai, with(row("の", "助詞"), [](JaWordRow& r) { r.chain_rule = "助動詞%F2@1/動詞%F2@0"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "助動詞%F1/動詞%F2@0"); }},
      {"ない + と on an unset rule", {nai, row("と", "助詞")},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "助動詞%F1/*"); }},
      {"ない + の with nothing left",
       {nai, with(row("の", "名詞", "非自立"), [](JaWordRow& r) { r.chain_rule = "助動詞%F2@1"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "助動詞%F1/"); }},
      {"放っ before て おく",
       {with(row("放っ", "動詞"), [](JaWordRow& r) { r.acc = 2; }), row("て", "助詞"),
        with(row("おく", "動詞"), [](JaWordRow& r) { r.orig = "おく"; })},
       [](auto& rs) { EXPECT_EQ(rs[0].acc, 0); }},
      {"放っ needs the row after て", {with(row("放っ", "動詞"), [](JaWordRow& r) { r.acc = 2; }), row("て", "助詞")},
       [](auto& rs) { EXPECT_EQ(rs[0].acc, 2); }},
      {"the volitional う",
       {with(row("行こ", "動詞"), [](JaWordRow& r) { r.cform = "未然ウ接続"; r.acc = 0; }),
        with(row("う", "助動詞"), [](JaWordRow& r) { r.orig = "う"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "動詞%F4@0/特殊助動詞%F2@0"); }},
      {"the volitional う before と 思う",
       {with(row("行こ", "動詞"), [](JaWordRow& r) { r.cform = "未然ウ接続"; r.acc = 0; }),
        with(row("う", "助動詞"), [](JaWordRow& r) { r.orig = "う"; r.chain_rule = "X"; }), row("と", "助詞"),
        with(row("思う", "動詞"), [](JaWordRow& r) { r.orig = "思う"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "X"); }},
      {"a causative before ない",
       {verb0, with(row("させ", "動詞", "接尾"), [](JaWordRow& r) { r.orig = "させる"; r.acc = 2; }),
        with(nai, [](JaWordRow& r) { r.chain_rule = "形容詞%F2/動詞%F3@1/名詞%F1"; })},
       [](auto& rs) {
         // The verb before has accent 0, so the causative loses its accent of 2 as well.
         EXPECT_EQ(rs[1].acc, 0);
         // Only the 動詞 part is rewritten, in its original place; the parts on either side must
         // survive unchanged.
         EXPECT_EQ(rs[2].chain_rule, "形容詞%F2/動詞%F1/名詞%F1");
       }},
      {"a plain causative",
       {verb0, with(row("させる", "動詞", "接尾"), [](JaWordRow& r) { r.orig = "させる"; r.cform = "基本形"; r.acc = 2; })},
       [](auto& rs) { EXPECT_EQ(rs[1].acc, 0); }},
      {"湖 after three morae of nouns",
       {with(row("火", "名詞"), [](JaWordRow& r) { r.mora_size = 1; }),
        with(row("山", "名詞"), [](JaWordRow& r) { r.mora_size = 2; }),
        with(row("湖", "名詞"), [](JaWordRow& r) { r.pron = "ミズウミ"; })},
       [](auto& rs) { EXPECT_EQ(rs[2].chain_rule, "C3"); }},
      {"湖: the nouns stop at a break",
       {with(row("火", "名詞"), [](JaWordRow& r) { r.mora_size = 5; }),
        with(row("山", "名詞"), [](JaWordRow& r) { r.mora_size = 2; r.chain_flag = 0; }),
        with(row("湖", "名詞"), [](JaWordRow& r) { r.pron = "ミズウミ"; })},
       [](auto& rs) { EXPECT_EQ(rs[2].chain_rule, "*"); }},
      {"不足 after a noun", {row("運動", "名詞"), with(row("不足", "名詞"), [](JaWordRow& r) { r.pron = "フソク"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].pron, "ブソク"); EXPECT_EQ(rs[1].read, "ブソク"); }},
      {"球 after kanji and hiragana",
       {row("毛糸だま", "名詞"), with(row("球", "名詞", "接尾"), [](JaWordRow& r) { r.pron = "キュー"; })},
       [](auto& rs) {
         // The new reading brings its own accent, mora count and chain rule, so all four fields
         // have to change together.
         EXPECT_EQ(rs[1].pron, "ダマ");
         EXPECT_EQ(rs[1].acc, 1);
         EXPECT_EQ(rs[1].mora_size, 2);
         EXPECT_EQ(rs[1].chain_rule, "C4");
       }},
      {"球 needs hiragana before it", {row("野", "名詞"), with(row("球", "名詞", "接尾"), [](JaWordRow& r) { r.pron = "キュー"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].pron, "キュー"); }},
      {"する after a noun", {row("勉強", "名詞", "サ変接続"), with(row("する", "動詞"), [](JaWordRow& r) { r.ctype = "サ変・スル"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_flag, 1); }},
      {"after お, an accent inside", {with(row("お", "接頭詞"), [](JaWordRow& r) { r.chain_rule = "P1"; }),
                               with(row("名前", "名詞"), [](JaWordRow& r) { r.acc = 3; r.mora_size = 5; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "C1"); EXPECT_EQ(rs[1].acc, 3); }},
      {"after ご, an accent at the end", {with(row("ご", "接頭詞"), [](JaWordRow& r) { r.chain_rule = "P1"; }),
                                   with(row("名前", "名詞"), [](JaWordRow& r) { r.acc = 5; r.mora_size = 5; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "C4"); EXPECT_EQ(rs[1].acc, 0); }},
      {"verb after verb, continuative ending high", {with(row("読み", "動詞"), [](JaWordRow& r) { r.cform = "連用形"; r.acc = 2; r.mora_size = 2; }),
                       with(row("続ける", "動詞"), [](JaWordRow& r) { r.acc = 0; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "C4"); EXPECT_EQ(rs[0].acc, 1); }},
      {"a continuative of one mora", {with(row("見", "動詞"), [](JaWordRow& r) { r.cform = "連用形"; r.acc = 1; r.mora_size = 1; }),
                               row("た", "助動詞")},
       [](auto& rs) { EXPECT_EQ(rs[0].acc, 1); }},
      {"a continuative of three morae", {with(row("食べ", "動詞"), [](JaWordRow& r) { r.cform = "連用形"; r.acc = 3; r.mora_size = 3; }),
                                row("た", "助動詞")},
       [](auto& rs) { EXPECT_EQ(rs[0].acc, 2); }},
      {"た after られ", {with(row("られ", "動詞"), [](JaWordRow& r) { r.orig = "られる"; }), row("た", "助動詞")},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_rule, "F2@1"); }},
      {"なる after an adjective", {row("寒く", "形容詞"), with(row("なる", "動詞"), [](JaWordRow& r) { r.orig = "なる"; })},
       [](auto& rs) { EXPECT_EQ(rs[1].chain_flag, 1); }},
  };
  for (Case& c : cases) {
    // The checks run inside lambdas, so without this trace a failure would not say which case it
    // came from.
    SCOPED_TRACE(c.name);
    apply_pair_rules(&c.rows);
    c.check(c.rows);
  }
}

// The filler's own flag is cleared, and so is that of a noun directly after it, but a verb in the
// same place keeps its flag. The closing あの checks that a filler with no row after it is handled.
TEST(FillerRule, ClearsTheFillerAndTheNounAfterIt) {
  std::vector<JaWordRow> rows = {row("えーと", "フィラー"), row("本", "名詞"), row("あの", "フィラー")};
  // Starting from 1 makes sure that a 0 seen later was set by the rule.
  for (JaWordRow& r : rows) r.chain_flag = 1;
  apply_filler_rule(&rows);
  EXPECT_EQ(rows[0].chain_flag, 0);
  EXPECT_EQ(rows[1].chain_flag, 0);
  EXPECT_EQ(rows[2].chain_flag, 0);
  std::vector<JaWordRow> verb_after = {row("えーと", "フィラー"), row("行く", "動詞")};
  verb_after[1].chain_flag = 1;
  apply_filler_rule(&verb_after);
  EXPECT_EQ(verb_after[1].chain_flag, 1);
}

TEST(NumeralPieces, KanjiNumeralsAndReadings) {
  // Offsets are in bytes and each character takes three, so 三, 十, 万 and − start at 0, 3, 6 and 9.
  // The last argument narrows the check: with true, 三 passes but 十 does not; with false, 十 and 万
  // pass too.
  const std::string s = "三十万−";
  EXPECT_TRUE(is_kanji_numeral(s.c_str(), s.size(), 0, true));
  EXPECT_FALSE(is_kanji_numeral(s.c_str(), s.size(), 3, true));
  EXPECT_TRUE(is_kanji_numeral(s.c_str(), s.size(), 3, false));
  EXPECT_TRUE(is_kanji_numeral(s.c_str(), s.size(), 6, false));
  EXPECT_FALSE(is_kanji_numeral(s.c_str(), s.size(), 9, false));
  EXPECT_FALSE(is_kanji_numeral(s.c_str(), 8, 6, false));  // runs past the end

  struct Case {
    const char* surface;
    const char* feature;
    bool reading;
  } cases[] = {
      {"一六", "名詞,一般,*,*,*,*,一六,イチロク,イチロク,0/4,C2", true},
      {"一三", "名詞,固有名詞,人名,名,*,*,一三,カズミ,カズミ,0/3,C2", false},
      {"九九", "名詞,一般,*,*,*,*,九九,クク,クク,1/2,C3", true},
      {"四", "名詞,数,*,*,*,*,四,シ,シ", true},
      {"四", "名詞,数,*,*,*,*,四,シ", false},  // no 8th comma
      {"十", "名詞,数,*,*,*,*,十,ジュッ,ジュッ,1/2,C3", true},
      {"百", "名詞,数,*,*,*,*,百,ヒャク,ヒャク,2/2,C3", false},
  };
  // The reading decides, not the part of speech: 一六 is a general noun yet passes as イチ + ロク, while
  // カズミ cannot be built from the digits of 一三. Variants such as ク, シ and ジュッ are accepted. A
  // feature with fewer than eight commas lacks the pronunciation field and fails.
  for (const Case& c : cases) EXPECT_EQ(has_numeral_reading(c.surface, c.feature), c.reading) << c.feature;
}

TEST(NumeralPieces, UserDictionaryWordsDecideOffsetsInsideThem) {
  // 二|一三|五: the middle word spans 3..9.
  const std::string s = "二一三五";
  // These are the character boundaries of a four-kanji string, both ends included. The other
  // strings below also have four three-byte characters, so the same offsets and word spans fit
  // them all.
  const std::vector<std::size_t> offsets = {0, 3, 6, 9, 12};
  auto words = [&](bool user, const char* feature) {
    return std::vector<ParsedWord>{{0, 3, false, "名詞,数,*"}, {3, 6, user, feature}, {9, 3, false, "名詞,数,*"}};
  };
  // Without the user-dictionary flag the middle word removes nothing, whatever its feature holds.
  EXPECT_EQ(filter_offsets(s.c_str(), s.size(), offsets, words(false, "x")), offsets);
  // A numeral word from a user dictionary keeps its inner offset.
  EXPECT_EQ(filter_offsets(s.c_str(), s.size(), offsets, words(true, "名詞,固有名詞,*,*,*,*,一三,カズミ,カズミ")),
            offsets);
  const std::string named = "二一郎五";  // 一郎 is not all numerals
  // The reading makes the difference for 一郎: with イチロー the offset 6 inside the word is removed,
  // while with カズオ below it stays.
  EXPECT_EQ(filter_offsets(named.c_str(), named.size(), offsets,
                           words(true, "名詞,固有名詞,*,*,*,*,一郎,イチロー,イチロー")),
            (std::vector<std::size_t>{0, 3, 9, 12}));
  EXPECT_EQ(filter_offsets(named.c_str(), named.size(), offsets,
                           words(true, "名詞,固有名詞,*,*,*,*,一郎,カズオ,カズオ")),
            offsets);
  // Nothing numeral before the word: the inner offset goes.
  const std::string lead = "本一三五";
  // 一三 is all numerals here too, yet offset 6 is removed, so the character before the word matters
  // as much as the word itself. Its outer edges, 3 and 9, remain.
  EXPECT_EQ(filter_offsets(lead.c_str(), lead.size(), offsets, words(true, "x")),
            (std::vector<std::size_t>{0, 3, 9, 12}));
}

}  // namespace
}  // namespace qvn::ja
