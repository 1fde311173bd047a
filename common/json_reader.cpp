/*
 * Splits JSON text into tokens, one per call, and builds a flat outline of a root object from
 * them. next() looks at the state of the innermost open container to decide what may come, and
 * passes the start of a value to value(), which reads a scalar or pushes a frame. valueDone() then
 * moves the enclosing container, or the root flag, on. Position, frame stack and root flag carry
 * over between calls, so skipValue() and expectEnd() go on from where the last call stopped.
 * parseDocument() runs a reader to the end and adds the duplicate key check, which next() does not
 * make.
 */
#include "common/json_reader.h"

#include <set>

#include "common/text.h"

namespace qvn::json {

std::string_view errorName(Error error) {
  switch (error) {
    case Error::SyntaxError: return "SyntaxError";
    case Error::UnexpectedEndOfInput: return "UnexpectedEndOfInput";
    case Error::UnexpectedToken: return "UnexpectedToken";
    case Error::DuplicateField: return "DuplicateField";
    case Error::MissingField: return "MissingField";
    case Error::UnknownField: return "UnknownField";
    case Error::InvalidNumber: return "InvalidNumber";
    case Error::Overflow: return "Overflow";
    case Error::OutOfMemory: return "OutOfMemory";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a name.
  return "SyntaxError";
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, so the lead bytes start at C2.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // Tested before the loop reads s[1] onwards, so a sequence cut off by the end of the input is
  // refused and not read past.
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 80 gives 0, below 0x800, and ED A0 80 gives
  // 0xD800.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

}  // namespace

void Reader::skipSpace() {
  while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
}

// Runs once a value is complete, be it a scalar or a closed container. A container's own frame
// must be popped first, so that back() is the parent, which now waits for a comma or its end.
void Reader::valueDone() {
  if (stack_.empty()) {
    rootDone_ = true;
  } else {
    stack_.back().state = State::CommaOrEnd;
  }
}

std::expected<Token, Error> Reader::next() {
  for (;;) {
    skipSpace();
    if (stack_.empty()) {
      if (rootDone_) {
        // Does not move the position, so further calls at the end give EndOfDocument again.
        if (pos_ == doc_.size()) return Token{TokenKind::EndOfDocument, false, {}};
        return std::unexpected(Error::SyntaxError);
      }
      if (pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
      return value();
    }
    if (pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    // This reference is good only until the stack changes: a push in value() may move the frames,
    // and a pop ends this one.
    Frame& top = stack_.back();
    const char c = doc_[pos_];
    switch (top.state) {
      case State::KeyOrEnd:
      case State::Key: {
        // Only the state right after the opening brace accepts an end here. After a comma the
        // state is Key, so {"a":1,} fails at the quote test below.
        if (c == '}' && top.state == State::KeyOrEnd) {
          ++pos_;
          stack_.pop_back();
          valueDone();
          return Token{TokenKind::ObjectEnd, false, {}};
        }
        if (c != '"') return std::unexpected(Error::SyntaxError);
        auto key = string();
        if (!key) return std::unexpected(key.error());
        skipSpace();
        if (pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
        if (doc_[pos_] != ':') return std::unexpected(Error::SyntaxError);
        ++pos_;
        // The colon is already consumed, so a key token promises that one was there, and the next
        // call starts at the value.
        stack_.back().state = State::Value;
        return Token{TokenKind::String, true, std::move(*key)};
      }
      case State::ValueOrEnd:
        // Only an array just opened is in this state, so [] is accepted. After a comma the state
        // is Value, and the bracket in [1,] reaches value(), which refuses it.
        if (c == ']') {
          ++pos_;
          stack_.pop_back();
          valueDone();
          return Token{TokenKind::ArrayEnd, false, {}};
        }
        return value();
      case State::Value:
        return value();
      case State::CommaOrEnd:
        if (c == ',') {
          ++pos_;
          top.state = top.object ? State::Key : State::Value;
          continue;
        }
        if (c == (top.object ? '}' : ']')) {
          ++pos_;
          // Copied before the pop, because top refers to the frame being removed.
          const bool object = top.object;
          stack_.pop_back();
          valueDone();
          return Token{object ? TokenKind::ObjectEnd : TokenKind::ArrayEnd, false, {}};
        }
        return std::unexpected(Error::SyntaxError);
    }
  }
}

// The position must be on a character, not at the end; next() checks this before each call. A
// container only pushes its frame here, and valueDone() waits until its closing bracket is read.
std::expected<Token, Error> Reader::value() {
  const char c = doc_[pos_];
  switch (c) {
    case '{':
      ++pos_;
      stack_.push_back({true, State::KeyOrEnd});
      return Token{TokenKind::ObjectBegin, false, {}};
    case '[':
      ++pos_;
      stack_.push_back({false, State::ValueOrEnd});
      return Token{TokenKind::ArrayBegin, false, {}};
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      valueDone();
      return Token{TokenKind::String, false, std::move(*s)};
    }
    case 't': return literal("true", TokenKind::True);
    case 'f': return literal("false", TokenKind::False);
    case 'n': return literal("null", TokenKind::Null);
    default:
      if (c == '-' || isDigit(c)) {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        valueDone();
        return Token{TokenKind::Number, false, std::move(*n)};
      }
      return std::unexpected(Error::SyntaxError);
  }
}

// Tells a cut-off word from a wrong one: "tru" gives UnexpectedEndOfInput, "trx" SyntaxError. What
// follows the word is left to the next call, which refuses the x of "truex".
std::expected<Token, Error> Reader::literal(std::string_view word, TokenKind kind) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    if (doc_[pos_ + i] != word[i]) return std::unexpected(Error::SyntaxError);
  }
  pos_ += word.size();
  valueDone();
  return Token{kind, false, {}};
}

// Checks the number grammar and returns the text unconverted, so neither precision nor range
// matters here. The caller has made sure that the first character is a minus or a digit.
std::expected<std::string, Error> Reader::number() {
  const std::size_t start = pos_;
  auto atEnd = [&] { return pos_ == doc_.size(); };
  if (doc_[pos_] == '-') {
    ++pos_;
    if (atEnd()) return std::unexpected(Error::UnexpectedEndOfInput);
  }
  // A leading zero ends the integer part. In 012 the number is 0, and the next call finds a 1
  // where only a comma, an end or white space may stand.
  if (doc_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(doc_[pos_])) {
    while (!atEnd() && isDigit(doc_[pos_])) ++pos_;
  } else {
    return std::unexpected(Error::SyntaxError);
  }
  if (!atEnd() && doc_[pos_] == '.') {
    ++pos_;
    if (atEnd()) return std::unexpected(Error::UnexpectedEndOfInput);
    if (!isDigit(doc_[pos_])) return std::unexpected(Error::SyntaxError);
    while (!atEnd() && isDigit(doc_[pos_])) ++pos_;
  }
  if (!atEnd() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    ++pos_;
    if (!atEnd() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (atEnd()) return std::unexpected(Error::UnexpectedEndOfInput);
    if (!isDigit(doc_[pos_])) return std::unexpected(Error::SyntaxError);
    while (!atEnd() && isDigit(doc_[pos_])) ++pos_;
  }
  return std::string(doc_.substr(start, pos_ - start));
}

std::expected<std::string, Error> Reader::string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
    // Unsigned, so that bytes from 0x80 up do not count as negative and fall under the control
    // character test below.
    const unsigned char c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return std::unexpected(Error::SyntaxError);
    if (c == '\\') {
      // The escape letter is consumed here, so each case starts just behind it, and the code for u
      // reads its four digits from there.
      if (++pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
      const char e = doc_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Reads exactly four hex digits, most significant first, and leaves the position behind
          // them.
          auto hex4 = [&]() -> std::expected<std::uint32_t, Error> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (pos_ == doc_.size()) return std::unexpected(Error::UnexpectedEndOfInput);
              const int h = hexValue(doc_[pos_++]);
              if (h < 0) return std::unexpected(Error::SyntaxError);
              v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          std::uint32_t cp = *first;
          // A high surrogate joins a following low one; alone it is kept.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < doc_.size() && doc_[pos_] == '\\' &&
              doc_[pos_ + 1] == 'u') {
            // The second escape is read ahead. If it is no low surrogate, the position goes back
            // to its backslash, and the outer loop decodes it as a character of its own.
            const std::size_t save = pos_;
            pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second >= 0xDC00 && *second <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          appendWtf8(out, cp);
          break;
        }
        default:
          return std::unexpected(Error::SyntaxError);
      }
      continue;
    }
    // Text outside escapes is copied one whole sequence at a time after the check, so malformed
    // UTF-8 fails the string and is not replaced.
    const std::size_t len = utf8SequenceLength(
        reinterpret_cast<const unsigned char*>(doc_.data()) + pos_, doc_.size() - pos_);
    if (len == 0) return std::unexpected(Error::SyntaxError);
    out.append(doc_.substr(pos_, len));
    pos_ += len;
  }
}

std::expected<void, Error> Reader::skipValue() {
  auto first = next();
  if (!first) return std::unexpected(first.error());
  if (first->kind != TokenKind::ObjectBegin && first->kind != TokenKind::ArrayBegin) {
    // There is no value to skip at a key, at the end of a container or at the end of the document.
    // The token has been consumed by then, so the caller cannot read it again.
    if (first->kind == TokenKind::ObjectEnd || first->kind == TokenKind::ArrayEnd ||
        first->kind == TokenKind::EndOfDocument || first->isKey) {
      return std::unexpected(Error::UnexpectedToken);
    }
    return {};
  }
  // Counts open containers, the first included. For [[1],2] the depth goes 1, 2, 1, 0, and the
  // loop stops right behind the last bracket.
  std::size_t depth = 1;
  while (depth > 0) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    if (t->kind == TokenKind::ObjectBegin || t->kind == TokenKind::ArrayBegin) ++depth;
    if (t->kind == TokenKind::ObjectEnd || t->kind == TokenKind::ArrayEnd) --depth;
  }
  return {};
}

// Consumes a token to find out, so it belongs after the root value is complete. Inside an open
// container it fails.
std::expected<void, Error> Reader::expectEnd() {
  auto t = next();
  if (!t) return std::unexpected(t.error());
  if (t->kind != TokenKind::EndOfDocument) return std::unexpected(Error::SyntaxError);
  return {};
}

const std::string* Document::stringMember(std::string_view key) const {
  for (const auto& [name, token] : members) {
    // The first match decides; parseDocument() lets no name occur twice.
    if (name == key) return token.kind == TokenKind::String ? &token.text : nullptr;
  }
  return nullptr;
}

std::expected<Document, Error> parseDocument(std::string_view document) {
  Reader reader(document);
  Document doc;
  // One key set per open object; arrays get an empty placeholder.
  std::vector<std::set<std::string>> keys;
  // Grows and shrinks together with keys, so index 0 in both stands for the root container.
  std::vector<bool> isObject;
  std::string pendingKey;
  bool first = true;
  for (;;) {
    auto t = reader.next();
    if (!t) return std::unexpected(t.error());
    if (t->kind == TokenKind::EndOfDocument) break;
    // Taken before this token opens or closes anything. The opening bracket of a top-level
    // member's array is therefore seen at depth 1 and recorded, while its elements and closing
    // bracket are at depth 2 and are not.
    const std::size_t depth = keys.size();
    if (first) {
      doc.rootKind = t->kind;
      first = false;
    } else if (depth == 1 && isObject[0] && !t->isKey && t->kind != TokenKind::ObjectEnd) {
      doc.members.emplace_back(pendingKey, Token{t->kind, false, t->text});
    }
    if (t->isKey) {
      if (!keys.back().insert(t->text).second) return std::unexpected(Error::DuplicateField);
      // Kept until the next token, which is the start of this key's value.
      if (depth == 1) pendingKey = t->text;
      continue;
    }
    if (t->kind == TokenKind::ObjectBegin || t->kind == TokenKind::ArrayBegin) {
      keys.emplace_back();
      isObject.push_back(t->kind == TokenKind::ObjectBegin);
    } else if (t->kind == TokenKind::ObjectEnd || t->kind == TokenKind::ArrayEnd) {
      keys.pop_back();
      isObject.pop_back();
    }
  }
  // Only EndOfDocument leaves the loop, so an outline is returned only when the whole text has
  // passed, including what follows the root.
  return doc;
}

std::expected<std::uint64_t, Error> unsignedFromToken(const Token& token) {
  if (token.kind != TokenKind::Number && token.kind != TokenKind::String) {
    return std::unexpected(Error::UnexpectedToken);
  }
  // Number tokens keep their text, so -1, 1.0 and 1e3 stop at the digit test with InvalidNumber. A
  // string may have leading zeros: "007" gives 7.
  const std::string& s = token.text;
  if (s.empty()) return std::unexpected(Error::InvalidNumber);
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::unexpected(Error::InvalidNumber);
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it. With v = 1844674407370955161 a
    // last digit 5 passes and gives UINT64_MAX; for a 6 the limit drops to 1844674407370955160,
    // and the result is Overflow.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(Error::Overflow);
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qvn::json
