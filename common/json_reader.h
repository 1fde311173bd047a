// JSON reading for the description files of an application bundle and the
// install records. Both the launcher and the extractor read these files, and
// both must refuse a key given twice (a DOM that keeps the last value would
// silently accept a tampered file), keep number text exactly (unsigned 64-bit
// values must not pass through a double) and never read past a size limit.
//
// Everything here works on bytes in memory; the callers bound the reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::json {

enum class Error {
  SyntaxError,
  UnexpectedEndOfInput,
  UnexpectedToken,
  DuplicateField,
  MissingField,
  UnknownField,
  InvalidNumber,
  Overflow,
  OutOfMemory,
};

std::string_view errorName(Error error);

enum class TokenKind {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  String,  // text holds the unescaped bytes (WTF-8 for lone surrogates)
  Number,  // text holds the number exactly as written
  True,
  False,
  Null,
  EndOfDocument,
};

struct Token {
  TokenKind kind = TokenKind::EndOfDocument;
  bool isKey = false;  // a String token in key position of an object
  std::string text;
};

// A pull reader over one JSON document. It checks the grammar as it goes,
// with an explicit stack, so deep nesting costs memory, not the call stack.
// After the root value only white space may follow.
class Reader {
 public:
  explicit Reader(std::string_view document) : doc_(document) {}

  std::expected<Token, Error> next();

  // Skips one whole value: the next token and, for an object or array,
  // everything up to its end. Keys inside it are not examined.
  std::expected<void, Error> skipValue();

  // Checks that nothing but white space follows the root value.
  std::expected<void, Error> expectEnd();

 private:
  enum class State { KeyOrEnd, Key, Value, CommaOrEnd, ValueOrEnd };
  struct Frame {
    bool object;
    State state;
  };

  void skipSpace();
  std::expected<Token, Error> value();
  std::expected<std::string, Error> string();
  std::expected<std::string, Error> number();
  std::expected<Token, Error> literal(std::string_view word, TokenKind kind);
  void valueDone();

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool rootDone_ = false;
};

// The outline of a whole document, for the plain readings that look at a
// few top-level values. The whole document is checked, and every object at
// every depth refuses a key given twice; nested values are only checked, not
// kept, so nesting depth costs no call stack.
struct Document {
  TokenKind rootKind = TokenKind::Null;  // ObjectBegin for an object root
  // Top-level members of an object root, in file order. A member whose value
  // is an object or array is kept as its ObjectBegin or ArrayBegin token.
  std::vector<std::pair<std::string, Token>> members;

  // The string value of a top-level member, or nullptr when the member is
  // absent or not a string.
  const std::string* stringMember(std::string_view key) const;
};

std::expected<Document, Error> parseDocument(std::string_view document);

// An unsigned integer given as a JSON number or as a string that holds one:
// decimal digits only, no sign, fraction or exponent.
std::expected<std::uint64_t, Error> unsignedFromToken(const Token& token);

}  // namespace qvn::json
