// Splitting a start pack file and its plaintext.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/pack_format.h"

using namespace qvn::launcher;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The helpers build packs byte by byte, so the tests do not depend on the code that writes real
// ones. A file is an 8-byte magic, a 12-byte nonce, the ciphertext and a 16-byte tag. The
// plaintext is a 32-bit entry count, then for each entry a 16-bit path length, the path and a
// 32-byte digest; whatever remains is the script. Numbers are little-endian. Both split functions
// answer PackDamaged for a malformed input, and neither test needs a key.
void put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
// Lowest byte first: 4097 is 0x1001 and becomes 01 10 00 00.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// Passing fewer than 32 digest bytes makes a truncated entry. The path must not exceed 65535
// bytes, since put16 keeps only the low 16 bits of its length.
void entry(Bytes& b, const std::string& path, std::uint8_t fill = 0xAB, std::size_t digest = 32) {
  put16(b, static_cast<unsigned>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), digest, fill);
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The parts are 8 + 12 + 5 + 16 = 41 bytes. Each starts from its own value (0x10, 0x40, 0x80), so
// a boundary that is off by one shows in the bytes as well as in the sizes.
TEST(PackFile, SplitsMagicNonceCiphertextTag) {
  Bytes file = bytes("QVNPACK1");
  for (int i = 0; i < 12; ++i) file.push_back(static_cast<std::uint8_t>(0x10 + i));
  for (int i = 0; i < 5; ++i) file.push_back(static_cast<std::uint8_t>(0x40 + i));
  for (int i = 0; i < 16; ++i) file.push_back(static_cast<std::uint8_t>(0x80 + i));
  auto seal = splitPackFile(file);
  ASSERT_TRUE(seal);
  EXPECT_EQ(seal->magic.size(), 8u);
  EXPECT_EQ(seal->nonce.size(), 12u);
  EXPECT_EQ(seal->nonce[0], 0x10);
  EXPECT_EQ(seal->ciphertext.size(), 5u);
  EXPECT_EQ(seal->ciphertext[0], 0x40);
  EXPECT_EQ(seal->tag.size(), 16u);
  // The last tag byte is 0x80 + 15 = 0x8F, which proves that the tag reaches the end of the file.
  EXPECT_EQ(seal->tag[15], 0x8F);
}

// Magic, nonce and tag take 36 bytes, and the smallest accepted file has 4 more, the size of the
// entry count. The rows with a wrong magic are 64 bytes long, so size cannot be why they fail.
TEST(PackFile, SizeAndMagic) {
  struct Case {
    const char* name;
    Bytes file;
    bool ok;
  } cases[] = {
      {"40 bytes", [] { Bytes b = bytes("QVNPACK1"); b.resize(40); return b; }(), true},
      {"39 bytes", [] { Bytes b = bytes("QVNPACK1"); b.resize(39); return b; }(), false},
      {"empty", {}, false},
      {"other magic", [] { Bytes b = bytes("QVNPACK2"); b.resize(64); return b; }(), false},
      {"lower-case magic", [] { Bytes b = bytes("qvnpack1"); b.resize(64); return b; }(), false},
  };
  for (const auto& c : cases) {
    auto seal = splitPackFile(c.file);
    EXPECT_EQ(seal.has_value(), c.ok) << c.name;
    if (!c.ok && !seal) EXPECT_EQ(seal.error(), Error::PackDamaged) << c.name;
  }
}

TEST(PackPlaintext, Table) {
  struct Case {
    const char* name;
    Bytes plain;
    std::optional<std::size_t> entries;  // nothing: PackDamaged
    std::string script;
  };
  // Filled block by block, each with its own buffer, because the rows need code to build them.
  std::vector<Case> cases;
  {
    Bytes b;
    put32(b, 0);
    cases.push_back({"count 0, empty script", b, 0, ""});
  }
  {
    Bytes b;
    put32(b, 0);
    for (char c : std::string("console.log(1)")) b.push_back(c);
    cases.push_back({"count 0 with script", b, 0, "console.log(1)"});
  }
  {
    Bytes b;
    put32(b, 2);
    entry(b, "bun.exe");
    entry(b, "lib/a.dll");
    b.push_back(0x00);
    b.push_back(0xFF);
    // The length is given because the script starts with a NUL, which would otherwise end the
    // string at once.
    cases.push_back({"two entries, binary script", b, 2, std::string("\x00\xFF", 2)});
  }
  {
    Bytes b;
    // The highest count accepted.
    put32(b, 4096);
    for (int i = 0; i < 4096; ++i) entry(b, "f" + std::to_string(i));
    cases.push_back({"4096 entries", b, 4096, ""});
  }
  {
    Bytes b;
    put32(b, 4097);
    // All 4097 entries are really present, so only the count limit can refuse this one.
    for (int i = 0; i < 4097; ++i) entry(b, "f" + std::to_string(i));
    cases.push_back({"4097 entries", b, {}, ""});
  }
  {
    Bytes b;
    put32(b, 1);
    put16(b, 0);
    // The digest is complete, leaving the zero path length as the only fault.
    b.insert(b.end(), 32, 0);
    cases.push_back({"path length 0", b, {}, ""});
  }
  {
    Bytes b;
    put32(b, 1);
    entry(b, "bun.exe", 0xAB, 31);
    cases.push_back({"digest cut short", b, {}, ""});
  }
  {
    Bytes b;
    put32(b, 2);
    entry(b, "bun.exe");
    // One byte of a two-byte length: the reader must check the space left before it reads the
    // length, not only before the path.
    b.push_back(7);
    cases.push_back({"second entry's length cut short", b, {}, ""});
  }
  {
    Bytes b;
    put32(b, 1);
    cases.push_back({"count without entries", b, {}, ""});
  }
  cases.push_back({"shorter than the count", Bytes{0, 0, 0}, {}, ""});
  {
    Bytes b;
    put32(b, 1);
    // The largest length that 16 bits can hold is valid, so no smaller path limit applies at this
    // stage.
    entry(b, std::string(65535, 'p'));
    cases.push_back({"path of 65535 bytes", b, 1, ""});
  }

  for (const auto& c : cases) {
    auto contents = splitPackPlaintext(c.plain);
    if (!c.entries) {
      ASSERT_FALSE(contents) << c.name;
      EXPECT_EQ(contents.error(), Error::PackDamaged) << c.name;
      // A refused plaintext has no entries or script to compare.
      continue;
    }
    ASSERT_TRUE(contents) << c.name;
    EXPECT_EQ(contents->entries.size(), *c.entries) << c.name;
    EXPECT_EQ(std::string(contents->script.begin(), contents->script.end()), c.script) << c.name;
  }
}

// The fills differ by entry, and the first byte of one digest and the last of the other are
// checked, so a digest taken from the wrong offset is noticed.
TEST(PackPlaintext, EntryPathsAndDigests) {
  Bytes b;
  put32(b, 2);
  entry(b, "bun.exe", 0x11);
  entry(b, "Resources/app/x.js", 0x22);
  auto contents = splitPackPlaintext(b);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->entries[0].path, "bun.exe");
  EXPECT_EQ(contents->entries[0].digest[0], 0x11);
  EXPECT_EQ(contents->entries[1].path, "Resources/app/x.js");
  EXPECT_EQ(contents->entries[1].digest[31], 0x22);
  // Both entries use up the input exactly, which leaves an empty script and is no error.
  EXPECT_TRUE(contents->script.empty());
}

}  // namespace
