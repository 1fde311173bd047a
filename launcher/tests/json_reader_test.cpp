// The shared JSON reading rules: grammar errors by name, duplicates found at
// any depth, number text kept exactly.
#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"

using qvn::json::Error;
using qvn::json::TokenKind;

namespace {

// The tests cover two layers of the JSON code. parseDocument checks a whole text and keeps its
// top-level members for lookup, while Reader hands out one token at a time and leaves the order of
// calls to its user. Tables pair a text with either a result or one named error, and the later
// tests step a Reader by hand to check token text, number conversion and skipping.
struct DocumentCase {
  const char* name;
  std::string text;
  std::optional<Error> error;  // nothing: parses
};

TEST(JsonDocument, GrammarAndDuplicates) {
  // In the invalid UTF-8 row, 0xC3 announces a two-byte character but 0x28 is a plain parenthesis
  // and cannot continue it.
  const DocumentCase cases[] = {
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", std::nullopt},
      {"whitespace around", " \t\r\n{}\n ", std::nullopt},
      {"array root", "[1,2]", std::nullopt},
      {"string root", R"("x")", std::nullopt},
      {"empty", "", Error::UnexpectedEndOfInput},
      {"only space", "   ", Error::UnexpectedEndOfInput},
      {"truncated object", R"({"a":1)", Error::UnexpectedEndOfInput},
      {"truncated string", R"({"a":"x)", Error::UnexpectedEndOfInput},
      {"truncated literal", "[tru", Error::UnexpectedEndOfInput},
      {"trailing text", "{} x", Error::SyntaxError},
      {"two roots", "{}{}", Error::SyntaxError},
      {"trailing comma object", R"({"a":1,})", Error::SyntaxError},
      {"trailing comma array", "[1,]", Error::SyntaxError},
      {"missing colon", R"({"a" 1})", Error::SyntaxError},
      {"single quotes", "{'a':1}", Error::SyntaxError},
      {"leading zero", "[01]", Error::SyntaxError},
      {"bare fraction", "[1.]", Error::SyntaxError},
      {"plus sign", "[+1]", Error::SyntaxError},
      {"control char in string", std::string("[\"a\x01\"]"), Error::SyntaxError},
      {"bad escape", R"(["\x"])", Error::SyntaxError},
      {"invalid utf-8", std::string("[\"\xC3\x28\"]"), Error::SyntaxError},
      {"duplicate at top", R"({"a":1,"a":2})", Error::DuplicateField},
      {"duplicate nested", R"({"a":{"x":1,"x":1}})", Error::DuplicateField},
      {"duplicate in array of objects", R"({"a":[{"k":1},{"k":2,"k":3}]})", Error::DuplicateField},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":2}})", std::nullopt},
      {"keys equal after unescaping", R"({"a":1,"\u0061":2})", Error::DuplicateField},
      {"keys differing in case", R"({"a":1,"A":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = qvn::json::parseDocument(c.text);
    if (c.error) {
      // Stops here on a wrongly accepted text, because the next line reads error().
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(qvn::json::errorName(doc.error()), qvn::json::errorName(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(doc.has_value()) << c.name << ": " << qvn::json::errorName(doc.error());
    }
  }
}

// The nested "mainProcess":"go" must neither replace the outer "zig" nor be found by a lookup.
TEST(JsonDocument, TopLevelMembersOnly) {
  auto doc = qvn::json::parseDocument(R"({"mainProcess":"zig","inner":{"mainProcess":"go"},"n":5})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->rootKind, TokenKind::ObjectBegin);
  // The pointer is checked first because the next line dereferences it.
  ASSERT_NE(doc->stringMember("mainProcess"), nullptr);
  EXPECT_EQ(*doc->stringMember("mainProcess"), "zig");
  // An object, a number and a missing key all give null, so a caller cannot tell a wrong type from
  // absence.
  EXPECT_EQ(doc->stringMember("inner"), nullptr);
  EXPECT_EQ(doc->stringMember("n"), nullptr);
  EXPECT_EQ(doc->stringMember("missing"), nullptr);
}

// Nesting depth comes from the input, so it must not use up the thread's stack. With the usual 1
// MB stack on Windows, 200000 levels leave about five bytes a level, far too little for one
// recursive call each.
TEST(JsonDocument, DeepNestingNeedsNoCallStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(qvn::json::parseDocument(deep));
}

TEST(JsonReader, StringsAreUnescaped) {
  struct Case {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // A lone surrogate is kept in its generalised form (WTF-8).
      {R"("\ud800x")", "\xED\xA0\x80x"},
      {"\"\xE6\x97\xA5\"", "\xE6\x97\xA5"},
  };
  for (const auto& c : cases) {
    qvn::json::Reader reader(c.json);
    // A bare string is a valid root, so the first token is already the one to check.
    auto t = reader.next();
    ASSERT_TRUE(t) << c.json;
    EXPECT_EQ(t->kind, TokenKind::String);
    EXPECT_EQ(t->text, c.text) << c.json;
  }
}

// The reader does not convert numbers, so nothing is rounded or cut. The 30-digit value fits no
// 64-bit integer, and "1.50" would lose its last zero if it went through a double.
TEST(JsonReader, NumbersKeepTheirText) {
  for (const char* n : {"0", "-0", "18446744073709551615", "123456789012345678901234567890", "1.50", "-2e+10",
                        "3E-2"}) {
    qvn::json::Reader reader(n);
    auto t = reader.next();
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->kind, TokenKind::Number);
    EXPECT_EQ(t->text, n);
    // The number ends where the input ends, with no delimiter after it, and nothing may be left
    // over.
    EXPECT_TRUE(reader.expectEnd());
  }
}

// Digits are accepted from a number or a string token, with no sign, fraction or space.
// 18446744073709551615 is 2^64 - 1 and fits; one more is Overflow, not a wrapped 0.
TEST(JsonReader, UnsignedFromNumberOrString) {
  struct Case {
    TokenKind kind;
    const char* text;
    // Each row sets either this or error, and the loop picks its branch by this one.
    std::optional<std::uint64_t> value;
    std::optional<Error> error;
  } cases[] = {
      {TokenKind::Number, "0", 0, {}},
      {TokenKind::Number, "18446744073709551615", 18446744073709551615ull, {}},
      {TokenKind::String, "42", 42, {}},
      {TokenKind::Number, "18446744073709551616", {}, Error::Overflow},
      {TokenKind::Number, "-1", {}, Error::InvalidNumber},
      {TokenKind::Number, "1.0", {}, Error::InvalidNumber},
      {TokenKind::String, "", {}, Error::InvalidNumber},
      {TokenKind::String, " 1", {}, Error::InvalidNumber},
      {TokenKind::True, "", {}, Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    // The token is built by hand, so the conversion also meets text that the reader would not
    // produce as a number, such as an empty string.
    auto v = qvn::json::unsignedFromToken({c.kind, false, c.text});
    if (c.value) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), *c.error) << c.text;
    }
  }
}

TEST(JsonReader, SkipValueSkipsWholeContainers) {
  qvn::json::Reader reader(R"({"skip":{"a":[1,{"b":2}],"c":"d"},"keep":true})");
  ASSERT_EQ(reader.next()->kind, TokenKind::ObjectBegin);
  EXPECT_EQ(reader.next()->text, "skip");
  // Called after the key and before its value. It has to consume everything up to the matching
  // brace, including the inner array and object; stopping at the first closing brace would leave
  // "c" as the next key.
  ASSERT_TRUE(reader.skipValue());
  auto key = reader.next();
  // Keys and string values both carry text, so isKey is what shows that the reader is back at a
  // key position.
  EXPECT_TRUE(key->isKey);
  EXPECT_EQ(key->text, "keep");
  EXPECT_EQ(reader.next()->kind, TokenKind::True);
  EXPECT_EQ(reader.next()->kind, TokenKind::ObjectEnd);
  // Skipping must leave the nesting state intact, or the end would not be accepted here.
  EXPECT_TRUE(reader.expectEnd());
}

}  // namespace
