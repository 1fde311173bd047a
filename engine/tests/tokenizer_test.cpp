/*
 * Checks the path from text to ids in its stages: libllama's raw pieces, the tables built from the
 * vocabulary, and the rewrite that applies them. Expected values are mostly written as token texts
 * and turned into ids through the fixture, so they do not depend on how the test vocabulary is
 * numbered. The last two tests need no loaded model: one covers UTF-8 encoding, the other reads
 * the tokenizer name straight from the files.
 */
#include <gtest/gtest.h>

#include "llama.h"
#include "minicpm_lm.h"
#include "test_support.h"
#include "text_tokenizer.h"

namespace {
const std::string B = "\xE2\x96\x81";  // word-boundary mark

// Loads the model and builds the tables once for the suite; the tests only read them. The tables
// hold ids of this one vocabulary, so model and tables belong together.
class Tokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lm = new MiniCPMLM;
        ASSERT_TRUE(lm->load(testdata("base.bin"), 0));
        build_cjk_tables(lm->vocab, split, prefix, tokens);
    }
    static void TearDownTestSuite() { delete lm; }

    // Scans the vocabulary for an exact text and returns the lowest matching id, or -1 when there
    // is none.
    static int32_t id(const std::string & text) {
        for (int32_t i = 0; i < lm->n_vocab; ++i) {
            if (text == llama_vocab_get_text(lm->vocab, i)) return i;
        }
        return -1;
    }
    static std::vector<std::string> texts(const std::vector<int32_t> & ids) {
        std::vector<std::string> out;
        for (int32_t i : ids) out.push_back(llama_vocab_get_text(lm->vocab, i));
        return out;
    }
    // Runs both stages, raw tokenization and then the rewrite, and reports a tokenizer failure in
    // the calling test.
    static std::vector<int32_t> tokenize(const std::string & text) {
        std::vector<int32_t> ids;
        std::string error;
        EXPECT_TRUE(tokenize_with_vocab(lm->vocab, text, false, true, ids, error)) << error;
        return apply_cjk_tables(split, prefix, tokens, ids);
    }

    static MiniCPMLM * lm;
    static CjkSplitTable split;
    static CjkPrefixTable prefix;
    static CjkTokenSet tokens;
};
MiniCPMLM * Tokenizer::lm = nullptr;
CjkSplitTable Tokenizer::split;
CjkPrefixTable Tokenizer::prefix;
CjkTokenSet Tokenizer::tokens;
}  // namespace

TEST_F(Tokenizer, TablesFollowTheVocabulary) {
    EXPECT_EQ(split.at(id("中国")), (std::vector<int32_t>{id("中"), id("国")}));
    // The marked form splits into the same two characters, so the boundary mark is dropped for
    // compounds; a marked single character keeps it as a token of its own.
    EXPECT_EQ(split.at(id(B + "中国")), (std::vector<int32_t>{id("中"), id("国")}));
    EXPECT_EQ(prefix.at(id(B + "大")), (std::array<int32_t, 2>{id(B), id("大")}));
    EXPECT_EQ(split.count(id("天气")), 0u) << "气 has no token of its own";
    for (const char * t : {"中", "国", "大", "人", "天", "中国", "天气"}) {
        EXPECT_EQ(tokens.count(id(t)), 1u) << t;
    }
    // Marks are removed before a token is judged, so a marked ideograph counts as one.
    EXPECT_EQ(tokens.count(id(B + "大")), 1u);
    for (const char * t : {"中の", "の", "a", "hello"}) {
        EXPECT_EQ(tokens.count(id(t)), 0u) << t;
    }
    EXPECT_EQ(split.size(), 2u);
    EXPECT_EQ(prefix.size(), 1u);
}

// Holds the pieces before and after the rewrite, so a change in libllama's output can be told from
// a change in the tables. In \" 大中国\" the marked 大 is followed by an ideograph token and becomes
// mark plus 大, then 中国 splits, giving four pieces; in \" 大a\" the next piece is no ideograph and
// nothing changes.
TEST_F(Tokenizer, RewritesIdeographTokens) {
    using V = std::vector<std::string>;
    struct Case { std::string text; V before; V after; };
    const Case cases[] = {
        {"中国", {"中国"}, {"中", "国"}},
        {" 中国", {B + "中国"}, {"中", "国"}},
        {" 大人", {B + "大", "人"}, {B, "大", "人"}},
        {" 大", {B + "大"}, {B + "大"}},
        {" 大a", {B + "大", "a"}, {B + "大", "a"}},
        {" 大中の", {B + "大", "中の"}, {B + "大", "中の"}},
        {" 大中国", {B + "大", "中国"}, {B, "大", "中", "国"}},
        {"天气", {"天气"}, {"天气"}},
        {"中の", {"中の"}, {"中の"}},
        {"hello 中国", {"hello", B + "中国"}, {"hello", "中", "国"}},
    };
    for (const auto & c : cases) {
        std::vector<int32_t> raw;
        std::string error;
        ASSERT_TRUE(tokenize_with_vocab(lm->vocab, c.text, false, true, raw, error));
        EXPECT_EQ(texts(raw), c.before) << "libllama's pieces of \"" << c.text << "\"";
        EXPECT_EQ(texts(apply_cjk_tables(split, prefix, tokens, raw)), c.after) << c.text;
    }
}

TEST_F(Tokenizer, SpecialTokenTextsAndEmptyText) {
    EXPECT_EQ(tokenize("<|audio_start|>"), (std::vector<int32_t>{101}));
    EXPECT_EQ(tokenize("a<|ref_audio_start|><|ref_audio_end|>"), (std::vector<int32_t>{id("a"), 103, 104}));
    // Starts with a stale id to show that the output is cleared even when the text is empty.
    std::vector<int32_t> ids{5};
    std::string error;
    EXPECT_TRUE(tokenize_with_vocab(lm->vocab, "", false, true, ids, error));
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(error.empty());
}

// Tests the edges where the encoded length changes, such as 0x7F to 0x80 and 0xFFFF to values
// above it, and that a value past 0x10FFFF gives an empty string.
TEST(CodepointToUtf8, EncodesByRange) {
    struct Case { uint32_t cp; std::string bytes; };
    const Case cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x4E2D, "\xE4\xB8\xAD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x20000, "\xF0\xA0\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(codepoint_to_utf8(c.cp), c.bytes) << std::hex << c.cp;
    }
}

TEST(TokenizerModel, ReadsTheModelName) {
    std::string m;
    ASSERT_TRUE(read_tokenizer_model(testdata("base.bin"), m));
    EXPECT_EQ(m, "llama");
    // The name \"none\" is still a stored string, so reading succeeds; only the returned text
    // tells that no tokenizer is there.
    ASSERT_TRUE(read_tokenizer_model(testdata("base-no-tokenizer.bin"), m));
    EXPECT_EQ(m, "none");
    EXPECT_FALSE(read_tokenizer_model(testdata("no-such-file.bin"), m));
}
