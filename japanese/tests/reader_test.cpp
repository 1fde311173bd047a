// qvn-ja.dll as its callers use it: loaded at run time, its four functions
// found by name, held to OpenJTalk's plain pipeline on the real dictionary.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_conversion.h"
#include "numeral_reparse.h"
#include "oracle.h"
#include "reader_api.h"
#include "text_utils.h"

namespace qvn::ja::testing {
namespace {

// Opened once for the whole run and shared by the tests. The plain pipeline has no lock, so it may
// be used from the main thread only.
struct Shared {
  ReaderApi api;
  void* reader = nullptr;
  std::unique_ptr<PlainPipeline> plain;
};
Shared* g = nullptr;

class ReaderEnvironment : public ::testing::Environment {
 public:
  // A failed ASSERT leaves SetUp at once, and googletest still calls TearDown, which is why
  // TearDown checks the reader for null.
  void SetUp() override {
    g = new Shared;
    std::string why;
    ASSERT_TRUE(g->api.load(&why)) << why;
    char err[256] = "";
    g->reader = g->api.open(dictionary_folder().c_str(), err, sizeof err);
    ASSERT_NE(g->reader, nullptr) << err << " (" << dictionary_folder() << ")";
    g->plain = std::make_unique<PlainPipeline>(dictionary_folder());
    ASSERT_TRUE(g->plain->ok());
  }
  void TearDown() override {
    if (g->reader) g->api.close(g->reader);
    delete g;
  }
};
// Initialising this constant registers the environment before main starts. Googletest owns the
// object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ReaderEnvironment);

// A null handle selects the shared reader. When the read fails, the returned string is the error
// message, so the caller's own comparison usually fails as well and shows it.
std::string read_ok(const std::string& text, void* handle = nullptr) {
  std::string out;
  EXPECT_TRUE(g->api.read_text(handle ? handle : g->reader, text, &out)) << text << ": " << out;
  return out;
}

std::string read_error(const std::string& text) {
  std::string out;
  EXPECT_FALSE(g->api.read_text(g->reader, text, &out)) << text;
  return out;
}

// Splitting at LF leaves an empty piece after the last row, which is dropped here. In a row, index
// 0 is the surface and index 9 the chain flag.
std::vector<std::vector<std::string>> rows_of(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split_fields(out, '\n')) {
    if (!line.empty()) rows.push_back(split_fields(line, '\t'));
  }
  return rows;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Where none of the reader's own rules fire, it must agree with OpenJTalk.
TEST(ReaderOutput, AgreesWithThePlainPipelineWhereNoRuleFires) {
  const char* texts[] = {
      "今日は良い天気です。", "三十五", "二十一", "百二十三", "第三十五回", "１−二", "１２−３４",
      "二〇〇五年", "すごい！？", "本当…！", "！？！？", "ｶﾞｷﾞ", "来ないの", "行こうと思う",
      "琵琶湖", "北海道の湖", "ご住所", "言われた", "美しくなる", "一万二千", "ＡＢＣ", "零",
      "私は東京大学の学生です。", "猫が好きだ", "ありがとうございます",
  };
  for (const char* t : texts) EXPECT_EQ(read_ok(t), g->plain->read(t)) << t;
}

TEST(ReaderOutput, FieldsAreTenAndAnUnsetChainFlagIsMinusOne) {
  const std::string out = read_ok("天気");
  // The accent type is 1, テンキ counts 3 morae, and the first word of a text has no chain flag set,
  // hence -1.
  EXPECT_EQ(out, "天気\tテンキ\tテンキ\t名詞\t一般\t*\t*\t1\t3\t-1\n");
}

TEST(ReaderOutput, EmptyAndBlankTextsGiveTheEmptyString) {
  // A text without words is a successful read of an empty string, not a null return, so read_ok is
  // the right helper here.
  for (const char* t : {"", " ", "   ", "\t\n\r", "\xe3\x80\x80", "\x01\x02"}) {
    EXPECT_EQ(read_ok(t), "") << ::testing::PrintToString(std::string(t));
  }
}

// Each of the reader's rules, shown by a sentence of the real dictionary:
// the reader's field differs from the plain pipeline's as the rule says.
TEST(ReaderOutput, EachRuleShowsOnARealSentence) {
  // The values index the split rows, so their order must follow the columns that format_rows
  // writes.
  enum Field { kSurface, kPron, kRead, kPos, kGroup1, kGroup2, kGroup3, kAcc, kMora, kChain };
  struct Case {
    const char* rule;
    const char* text;
    std::size_t row;
    Field field;
    const char* reader;
    const char* plain;
  } cases[] = {
      {"ない + の", "知らないの", 0, kAcc, "0", "4"},
      {"放っ + て おく", "放っておく", 0, kAcc, "0", "2"},
      {"volitional う", "行こう", 0, kAcc, "2", "0"},
      {"させ + ない", "見させない", 0, kAcc, "0", "3"},
      {"させる", "見させる", 0, kAcc, "0", "3"},
      {"湖 after nouns", "火山湖", 0, kAcc, "3", "6"},
      {"不足", "運動不足", 1, kPron, "ブソク", "フソク"},
      {"サ変 after a noun", "勉強する", 1, kChain, "1", "0"},
      {"お prefix", "お名前", 0, kAcc, "0", "2"},
      {"verb + verb", "読み続ける", 0, kAcc, "0", "5"},
      {"連用形 ending high", "食べた", 0, kAcc, "1", "2"},
      {"られ + た", "食べられた", 0, kAcc, "3", "2"},
      {"filler rule", "えーと本", 1, kChain, "0", "1"},
      {"zero rule", "〇〇番", 0, kRead, "ゼロ", "レイ"},
      {"digit run split", "〇〇−〇〇", 0, kPron, "ゼロ", "、"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + c.text);
    const auto mine = rows_of(read_ok(c.text));
    const auto theirs = rows_of(g->plain->read(c.text));
    // Stops the test before the indexing below could run past the end of a shorter result.
    ASSERT_GT(mine.size(), c.row);
    ASSERT_GT(theirs.size(), c.row);
    EXPECT_EQ(mine[c.row][c.field], c.reader);
    // The plain value is pinned as well: if both pipelines gave the same field, the case would no
    // longer show that the rule does anything.
    EXPECT_EQ(theirs[c.row][c.field], c.plain);
  }
}

TEST(ReaderOutput, SpacesAreDroppedAndKeepNumbersApart) {
  // 三 and 五 stay two numbers; the plain pipeline keeps the space word.
  EXPECT_EQ(read_ok("三 五"), "三\tサン\tサン\t名詞\t数\t*\t*\t0\t2\t-1\n"
                               "五\tゴ\tゴ\t名詞\t数\t*\t*\t1\t1\t0\n");
  EXPECT_EQ(rows_of(g->plain->read("三 五")).size(), 3u);
  // Twelve and thirty-four, not one number.
  const auto twelve = rows_of(read_ok("１２ ３４"));
  // Twelve is 十 and 二, thirty-four is 三, 十 and 四, which makes five rows with 三 at index 2. Its
  // chain flag of 0 below starts a new accent phrase.
  ASSERT_EQ(twelve.size(), 5u);
  EXPECT_EQ(twelve[2][0], "三");
  EXPECT_EQ(twelve[2][9], "0");
  // Thousands before 万 or 億 still join across the space.
  const auto man = rows_of(read_ok("三千 万円"));
  // The rows are 三, 千, 万 and 円, so index 2 is 万, and its chain flag of 1 ties it to 千 although a
  // space stood between them.
  ASSERT_EQ(man.size(), 4u);
  EXPECT_EQ(man[2][0], "万");
  EXPECT_EQ(man[2][9], "1");
  const auto oku = rows_of(read_ok("五十 億円"));
  ASSERT_EQ(oku.size(), 4u);
  EXPECT_EQ(oku[2][0], "億");
  EXPECT_EQ(oku[2][9], "1");
}

TEST(ReaderOutput, MarkRunsSplitIntoSymbols) {
  EXPECT_EQ(read_ok("♪！"), "♪\t、\t、\t記号\tサ変接続\t*\t*\t0\t0\t-1\n"
                            "！\t、\t、\t記号\t一般\t*\t*\t0\t0\t0\n");
  // Without the split, both marks come out as one word, so the two rows above are the reader's own
  // doing.
  EXPECT_EQ(rows_of(g->plain->read("♪！")).size(), 1u);
  EXPECT_EQ(rows_of(read_ok("？？？？？？？？？？")).size(), 10u);
}

TEST(ReaderOutput, InputConversionShapesTheAnalysis) {
  // A variation selector after a kanji is dropped, so the name is one word.
  const auto name = rows_of(read_ok("葛\xf3\xa0\x84\x80城"));
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0][0], "葛城");
  // The plain pipeline keeps the selector in the text, where it breaks the name into three rows.
  EXPECT_EQ(rows_of(g->plain->read("葛\xf3\xa0\x84\x80城")).size(), 3u);
  // Control characters vanish; TAB, LF and CR become spaces.
  EXPECT_EQ(read_ok("本\x01日"), read_ok("本日"));
  EXPECT_EQ(read_ok("三\t五"), read_ok("三 五"));
  // CR and LF become two spaces, and two spaces must leave the same rows as one.
  EXPECT_EQ(read_ok("三\r\n五"), read_ok("三 五"));
  // Half-width kana with its mark becomes one full-width kana.
  EXPECT_EQ(read_ok("ﾊﾟﾝ"), read_ok("パン"));
  EXPECT_EQ(read_ok("ABC"), read_ok("ＡＢＣ"));
}

// Returns the surfaces of the parse alone, before any row is built. It calls the analysis linked
// into this program, not the DLL, and borrows the plain pipeline's Mecab so that both variants use
// the same dictionary.
std::vector<std::string> analysis_lines(const std::string& text, bool with_reparse) {
  std::vector<char> converted(16384);
  EXPECT_EQ(qvn::ja::text2mecab(converted.data(), converted.size(), text.c_str()), 0);
  Mecab* m = g->plain->mecab();
  const int ok = with_reparse ? qvn::ja::analyze(m, converted.data()) : Mecab_analysis(m, converted.data());
  EXPECT_EQ(ok, 1);
  std::vector<std::string> words;
  for (int i = 0; i < Mecab_get_size(m); ++i) {
    const std::string line = Mecab_get_feature(m)[i];
    // The surface is the part of a feature line before its first comma.
    words.push_back(line.substr(0, line.find(',')));
  }
  // Frees this parse's features, so that the next call starts from an empty Mecab. The words
  // returned are copies.
  Mecab_refresh(m);
  return words;
}

TEST(NumeralReparse, ForcesBoundariesThroughGluedNumerals) {
  struct Case {
    const char* text;
    std::vector<std::string> plain;
    std::vector<std::string> reparsed;
  } cases[] = {
      // 十万 is one dictionary word that a numeral follows directly.
      {"十万五千", {"十万", "五", "千"}, {"十", "万", "五", "千"}},
      // A kanji digit run followed by a dash and a digit.
      {"二三−１", {"二三", "−", "１"}, {"二", "三", "−", "１"}},
      // Runs that the dictionary already splits stay as they are.
      {"三十五", {"三", "十", "五"}, {"三", "十", "五"}},
      // A dash with nothing after it adds nothing.
      {"二三−", {"二三", "−"}, {"二三", "−"}},
  };
  // The plain result is checked too, since a case proves the re-parse only while the first parse
  // really glues its numerals together.
  for (const Case& c : cases) {
    EXPECT_EQ(analysis_lines(c.text, false), c.plain) << c.text;
    EXPECT_EQ(analysis_lines(c.text, true), c.reparsed) << c.text;
  }
}

TEST(ReaderLimits, TheConvertedTextMustFitSixteenKilobytes) {
  // All three units take 3 bytes once converted, because "a" becomes a full-width letter. So 5461
  // of them make 16383 bytes and leave room for the NUL in 16384, while 5462 make 16386.
  struct Case {
    const char* unit;
    std::size_t count;
    bool fits;
  } cases[] = {
      {"漢", 5461, true}, {"漢", 5462, false}, {"a", 5461, true},
      {"a", 5462, false}, {"ア", 5461, true},  {"ア", 5462, false},
  };
  for (const Case& c : cases) {
    const std::string text = repeat(c.unit, c.count);
    std::string out;
    const bool ok = g->api.read_text(g->reader, text, &out);
    EXPECT_EQ(ok, c.fits) << c.count << " x " << c.unit;
    if (!c.fits) EXPECT_EQ(out, "the text is too long to read");
  }
}

// OpenJTalk's steps copy a word into 1024-byte stack buffers; a long kana run
// that it chains into one word must reach them in pieces, spelled the same.
TEST(ReaderLimits, LongKanaRunsAreReadWithoutOverrunningTheSteps) {
  // At 3 bytes each, 342 ア make 1026 bytes, just more than a 1024-byte buffer holds, and 5461 is
  // the longest run that the converted text can hold. キャ takes 6 bytes, so 2730 of them come to
  // 16380.
  struct Case {
    const char* unit;
    std::size_t count;
    const char* surface;  // of each unit after conversion
    // Null where the pronunciation does not simply repeat the unit, as with hiragana; the mora and
    // pronunciation checks are then skipped.
    const char* pron;     // of each unit, when it is the unit's own
  } cases[] = {
      {"ア", 342, "ア", "ア"},       {"ア", 400, "ア", "ア"},     {"ア", 5461, "ア", "ア"},
      {"キャ", 2730, "キャ", "キャ"}, {"あ", 5461, "あ", nullptr}, {"ー", 5461, "ー", nullptr},
      {"ｱ", 5461, "ア", "ア"},       {"ヴ", 5461, "ヴ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + c.unit);
    const auto rows = rows_of(read_ok(repeat(c.unit, c.count)));
    ASSERT_FALSE(rows.empty());
    std::string surface, pron;
    std::size_t morae = 0;
    // Joins the rows again, so the test holds wherever the reader chooses to cut the run.
    for (const auto& r : rows) {
      surface += r[0];
      pron += r[1];
      morae += std::stoul(r[8]);
      // 512 bytes is half of the steps' 1024-byte buffers, so a piece that passes leaves ample
      // room in them.
      EXPECT_LE(r[1].size(), 512u);
    }
    if (c.pron) EXPECT_EQ(morae, c.count) << "one mora per unit";
    // Compared as booleans: a failure must not print kilobytes of kana.
    EXPECT_TRUE(surface == repeat(c.surface, c.count)) << "the pieces spell another surface";
    if (c.pron) EXPECT_TRUE(pron == repeat(c.pron, c.count)) << "the pieces spell another pronunciation";
  }
}

// The longest texts that fit, of every kind of character, read without a crash.
TEST(ReaderLimits, TheLongestTextsOfEachKindAreRead) {
  for (const char* unit : {"１", "1", "〇", "一", "十", "＃", "！", "?", "a", "漢", "・", "ﾞ", "\t", "、"}) {
    // A one-byte unit may grow to 3 bytes in conversion, so 5461 of them reach at most 16383. The
    // other units here are 3 bytes already, and 16383 / 3 gives the same 5461.
    std::string text = repeat(unit, std::string(unit).size() == 1 ? 5461 : 16383 / std::strlen(unit));
    // This is 60000 bytes of input, far over the limit, yet it must be read: only the converted
    // size counts.
    if (std::string(unit) == "ﾞ") text = repeat(unit, 20000);  // dropped: converts to nothing
    std::string out;
    EXPECT_TRUE(g->api.read_text(g->reader, text, &out)) << unit << ": " << out.substr(0, 80);
  }
}

// Long texts drawn from the characters that the reader's stages treat
// specially, mixed: every one that fits is read, none brings the host down.
TEST(ReaderLimits, MixedLongTextsAreRead) {
  const std::vector<std::string> palette = {
      "ア", "キ", "ャ", "ー", "あ", "ゃ", "ヴ", "ｶ", "ﾞ", "ﾟ", "〇", "一", "十", "万", "零", "１", "9", "−",
      "-", "ー", "，", "、", "。", "！", "？", "…", "♪", "＃", " ", "\t", "a", "Z", "漢", "字", "の", "は",
      "\xef\xb8\x8f", "\xf3\xa0\x84\x80", "😀", "\x01"};
  // A fixed start value gives the same texts in every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are thrown
    // away before the remainders below are taken.
    return state >> 8;
  };
  // Returns 16384 for a text that does not fit. A text that fits has at most 16383 bytes before
  // its NUL, so the two cannot be confused.
  auto converted_size = [](const std::string& text) {
    std::vector<char> out(16384);
    return qvn::ja::text2mecab(out.data(), out.size(), text.c_str()) == 0 ? std::strlen(out.data())
                                                                            : std::size_t{16384};
  };
  for (int t = 0; t < 12; ++t) {
    std::string text;
    // Only a rough sum of unit sizes, because neighbouring characters can convert differently
    // together than alone. The loops after this one trim the text by its real converted size, then
    // back to a whole character.
    std::size_t estimate = 0;
    // Runs of one character now and then, since runs are what the steps join.
    while (estimate < 16000) {
      const std::string& unit = palette[next() % palette.size()];
      // About one pick in four becomes a run of 0 to 399 units; the others add a single one.
      const std::size_t run = next() % 4 == 0 ? next() % 400 : 1;
      // A unit that converts to nothing counts as 1, so that adding it still moves the estimate
      // towards its end.
      const std::size_t unit_size = std::max<std::size_t>(converted_size(unit), 1);
      for (std::size_t k = 0; k < run && estimate < 16000; ++k, estimate += unit_size) text += unit;
    }
    while (converted_size(text) >= 16384) text.resize(text.size() - 1);
    while (!utf8_to_code_points(text, nullptr)) text.resize(text.size() - 1);
    std::string out;
    EXPECT_TRUE(g->api.read_text(g->reader, text, &out)) << "text " << t << ": " << out.substr(0, 80);
  }
}

TEST(ReaderErrors, MalformedUtf8IsRefused) {
  // Overlong forms, surrogates and sequences cut short are among the cases, so a check that looks
  // only at lead bytes would not pass.
  for (const char* t : {"\x80", "a\xbf", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "漢\xe6\xbc",
                        "\xff", "\xe6\x41\xa2"}) {
    EXPECT_EQ(read_error(t), "the text is not valid UTF-8") << ::testing::PrintToString(std::string(t));
  }
}

TEST(ReaderErrors, NullHandleOrTextIsNotOpen) {
  char err[64] = "";
  EXPECT_EQ(g->api.read(nullptr, "本", err, sizeof err), nullptr);
  EXPECT_STREQ(err, "the Japanese reader is not open");
  // Empties the buffer, since otherwise the first call's message would satisfy the check on the
  // second.
  std::strcpy(err, "");
  EXPECT_EQ(g->api.read(g->reader, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "the Japanese reader is not open");
  // Freeing or closing null must do nothing; a crash here would fail the test.
  g->api.free(nullptr);
  g->api.close(nullptr);
}

TEST(ReaderErrors, TheMessageIsCutToTheCallersBuffer) {
  // The message has 27 characters, so 28 bytes is the smallest buffer that holds it with its NUL.
  // A buffer of 27 loses the last character, and one of 10 keeps the first nine.
  const std::string message = "the text is not valid UTF-8";
  struct Case {
    std::size_t len;
    std::string written;  // the bytes before the NUL, or untouched
  } cases[] = {{0, ""}, {1, ""}, {10, message.substr(0, 9)}, {27, message.substr(0, 26)}, {28, message}, {256, message}};
  for (const Case& c : cases) {
    // The filler shows where writing stopped: the byte after the NUL must still be '#'. At 300
    // bytes the buffer is longer than the largest size passed, so that byte exists in every case.
    std::vector<char> err(300, '#');
    EXPECT_EQ(g->api.read(g->reader, "\x80", err.data(), c.len), nullptr);
    if (c.len == 0) {
      EXPECT_EQ(err[0], '#') << "size 0 writes nothing";
      continue;
    }
    EXPECT_EQ(std::string(err.data()), c.written) << c.len;
    EXPECT_EQ(err[c.written.size()], '\0');
    EXPECT_EQ(err[c.written.size() + 1], '#') << "wrote past the message";
  }
  // A null buffer must be accepted even when the length given with it is not 0.
  EXPECT_EQ(g->api.read(g->reader, "\x80", nullptr, 64), nullptr);
  char untouched[8] = "#######";
  char* rows = g->api.read(g->reader, "本", untouched, sizeof untouched);
  ASSERT_NE(rows, nullptr);
  g->api.free(rows);
  EXPECT_STREQ(untouched, "#######") << "success leaves the buffer alone";
}

// A scratch folder under the prefix's temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // GetTempPathW ends its path with a backslash, so the name follows directly. The process id
    // keeps test programs that run at the same time out of each other's folder.
    root_ = std::wstring(tmp) + L"qvn-ja-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root_.c_str(), nullptr);
  }
  ~Scratch() { remove_tree(root_); }
  std::wstring folder(const std::wstring& name) {
    const std::wstring path = root_ + L"\\" + name;
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
  }
  static void copy_dictionary(const std::wstring& to, const std::vector<std::wstring>& names) {
    const std::wstring from = to_wide(dictionary_folder());
    for (const std::wstring& n : names) {
      // An ASSERT in a helper returns from the helper alone; the test is marked as failed but goes
      // on.
      ASSERT_TRUE(CopyFileW((from + L"\\" + n).c_str(), (to + L"\\" + n).c_str(), FALSE)) << to_utf8(n);
    }
  }
  static void write_file(const std::wstring& path, const std::string& bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
  }

 private:
  // Empties a folder before removing it, since RemoveDirectoryW refuses one that still has
  // entries.
  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        // Without this, "." would recurse without end and ".." would climb out and delete the
        // parent folder's contents.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(path);
        } else {
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(h, &fd));
      // The search handle has to be closed first, as an open one keeps the folder from being
      // removed.
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring root_;
};

const std::vector<std::wstring> kFour = {L"sys.dic", L"unk.dic", L"char.bin", L"matrix.bin"};

TEST(ReaderOpen, RefusesFoldersThatCannotServe) {
  Scratch scratch;
  const std::wstring no_unk = scratch.folder(L"no-unk");
  Scratch::copy_dictionary(no_unk, {L"char.bin", L"matrix.bin"});
  // One byte is enough, because the reader looks for missing files before it opens any of them.
  // That leaves unk.dic as the only reason for refusal.
  Scratch::write_file(no_unk + L"\\sys.dic", "x");
  const std::wstring dir_unk = scratch.folder(L"dir-unk");
  Scratch::copy_dictionary(dir_unk, {L"char.bin", L"matrix.bin"});
  Scratch::write_file(dir_unk + L"\\sys.dic", "x");
  CreateDirectoryW((dir_unk + L"\\unk.dic").c_str(), nullptr);
  const std::wstring junk = scratch.folder(L"junk");
  // All four names exist here, so the presence check passes and the failure has to come from
  // making the model.
  for (const std::wstring& n : kFour) Scratch::write_file(junk + L"\\" + n, "not a dictionary");

  // A case gives its folder in dir or in path. The path that is not UTF-8 expects the message for
  // missing files, because the strict conversion in is_file fails and reports no file.
  struct Case {
    const char* name;
    const char* dir;
    std::string path;
    const char* message;
  } cases[] = {
      {"NULL", nullptr, "", "the Japanese reader has no folder"},
      {"empty", "", "", "the Japanese reader has no folder"},
      {"missing folder", nullptr, to_utf8(scratch.folder(L"empty")) + "/nothing",
       "the Japanese reader's files are not all there"},
      {"unk.dic missing", nullptr, to_utf8(no_unk), "the Japanese reader's files are not all there"},
      {"unk.dic a folder", nullptr, to_utf8(dir_unk), "the Japanese reader's files are not all there"},
      {"path not UTF-8", nullptr, to_utf8(no_unk) + "\xff", "the Japanese reader's files are not all there"},
      {"files not a dictionary", nullptr, to_utf8(junk), "the Japanese reader could not open its files"},
  };
  for (const Case& c : cases) {
    char err[128] = "";
    // dir wins when set, even if it is empty; with neither given, null is passed, which is the
    // first case.
    const char* dir = c.dir ? c.dir : (c.path.empty() ? nullptr : c.path.c_str());
    void* h = g->api.open(dir, err, sizeof err);
    EXPECT_EQ(h, nullptr) << c.name;
    if (h) g->api.close(h);
    EXPECT_STREQ(err, c.message) << c.name;
  }
}

TEST(ReaderOpen, AFolderWithAJapaneseNameAndSpacesServes) {
  Scratch scratch;
  const std::wstring dir = scratch.folder(L"辞書 フォルダ") + L"\\naist jdic";
  CreateDirectoryW(dir.c_str(), nullptr);
  Scratch::copy_dictionary(dir, kFour);
  // The second path ends in a backslash, so the reader's own "/" makes two separators in a row
  // before each file name, and that must work too.
  for (const std::string& path : {to_utf8(dir), to_utf8(dir) + "\\"}) {
    char err[128] = "";
    void* h = g->api.open(path.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    const char* text = "私は東京大学の学生です。";
    EXPECT_EQ(read_ok(text, h), read_ok(text));
    // Closed before scratch is destroyed, since Windows does not delete files that are still
    // mapped.
    g->api.close(h);
  }
}

TEST(ReaderOpen, TextsOutliveTheirHandle) {
  char err[128] = "";
  void* h = g->api.open(dictionary_folder().c_str(), err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  char* rows = g->api.read(h, "天気", err, sizeof err);
  ASSERT_NE(rows, nullptr);
  // The rows are a block of their own outside the handle, so they must read the same after the
  // close and still be freed through the DLL.
  g->api.close(h);
  EXPECT_STREQ(rows, "天気\tテンキ\tテンキ\t名詞\t一般\t*\t*\t1\t3\t-1\n");
  g->api.free(rows);
}

// Mixes plain sentences with ones that set off the reader's own rules, so that state left over
// from another read would change some row.
const std::vector<std::string>& concurrency_texts() {
  static const std::vector<std::string> texts = {
      "今日は良い天気です。", "電話番号は０３−〇〇〇〇です。", "三 五", "見させない", "運動不足",
      "えーと本", "すごい！？", "♪！", "二〇二三年", "私は東京大学の学生です。", repeat("ア", 500),
      "食べられた", "読み続ける", "１２ ３４", "五十 億円",
  };
  return texts;
}

// Read one at a time on the shared reader, in the order of concurrency_texts, so that an index
// means the same text in both lists.
std::vector<std::string> serial_rows() {
  std::vector<std::string> out;
  for (const std::string& t : concurrency_texts()) out.push_back(read_ok(t));
  return out;
}

// Runs on a worker thread, so it counts mismatches in an atomic and leaves the EXPECT to the main
// thread. The offset shifts the starting text: with 15 texts and offset 9, reading goes from index
// 9 to 14 and then from 0 to 8.
void read_all(void* handle, std::size_t offset, int rounds, std::atomic<int>* mismatches,
              const std::vector<std::string>& expected) {
  const auto& texts = concurrency_texts();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::size_t i = (k + offset) % texts.size();
      char err[128] = "";
      char* rows = g->api.read(handle, texts[i].c_str(), err, sizeof err);
      // Null is tested first, as comparing a string with a null pointer is undefined. The
      // comparison itself is by content.
      if (!rows || expected[i] != rows) ++*mismatches;
      g->api.free(rows);
    }
  }
}

TEST(ReaderConcurrency, ThreadsOnTheirOwnHandlesReadAsASerialRun) {
  const std::vector<std::string> expected = serial_rows();
  constexpr int kThreads = 4;
  std::vector<void*> handles;
  for (int t = 0; t < kThreads; ++t) {
    char err[128] = "";
    handles.push_back(g->api.open(dictionary_folder().c_str(), err, sizeof err));
    ASSERT_NE(handles.back(), nullptr) << err;
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // std::thread copies its arguments, so the expected rows go in as a reference; they outlive
    // the threads, which are joined below.
    threads.emplace_back(read_all, handles[t], static_cast<std::size_t>(t * 3), 4, &mismatches, std::cref(expected));
  }
  for (auto& th : threads) th.join();
  // Closing takes no lock, so it has to wait until the threads have been joined.
  for (void* h : handles) g->api.close(h);
  EXPECT_EQ(mismatches.load(), 0);
}

// Here the threads compete for a single handle, so matching rows show that its lock keeps reads
// apart and that one read leaves nothing behind for the next.
TEST(ReaderConcurrency, ThreadsOnOneHandleReadAsASerialRun) {
  const std::vector<std::string> expected = serial_rows();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back(read_all, g->reader, static_cast<std::size_t>(t * 2), 3, &mismatches, std::cref(expected));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qvn::ja::testing
