/*
 * Cuts byte ranges into the parts of a pack, first the sealed file and later the decrypted
 * plaintext. Lengths are checked before bytes are read, and apart from the copied digests the
 * results are views into the input.
 */
#include "launcher/pack_format.h"

#include <cstring>

namespace qvn::launcher {

Result<PackSeal> splitPackFile(std::span<const std::uint8_t> file) {
  if (file.size() < kPackMinSize || std::memcmp(file.data(), kPackMagic.data(), kPackMagic.size()) != 0) {
    return std::unexpected(Error::PackDamaged);
  }
  // 36 is 8 + 12 + 16, the magic, nonce and tag. A 100-byte file has 64 bytes of ciphertext at
  // offset 20 and its tag at 84.
  return PackSeal{file.subspan(0, 8), file.subspan(8, 12), file.subspan(20, file.size() - 36),
                  file.subspan(file.size() - 16)};
}

Result<PackContents> splitPackPlaintext(std::span<const std::uint8_t> plain) {
  const auto damaged = std::unexpected(Error::PackDamaged);
  if (plain.size() < 4) return damaged;
  const std::uint32_t count = static_cast<std::uint32_t>(plain[0]) | (static_cast<std::uint32_t>(plain[1]) << 8) |
                              (static_cast<std::uint32_t>(plain[2]) << 16) |
                              (static_cast<std::uint32_t>(plain[3]) << 24);
  if (count > kPackMaxEntries) return damaged;
  PackContents out;
  out.entries.reserve(count);
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos stays within plain.size(), so this subtraction cannot wrap.
    if (plain.size() - pos < 2) return damaged;
    const std::size_t len = plain[pos] | (static_cast<std::size_t>(plain[pos + 1]) << 8);
    pos += 2;
    if (len == 0 || plain.size() - pos < len + 32) return damaged;
    PackEntry e;
    e.path = std::string_view(reinterpret_cast<const char*>(plain.data() + pos), len);
    std::memcpy(e.digest.data(), plain.data() + pos + len, 32);
    out.entries.push_back(e);
    pos += len + 32;
  }
  // Whatever follows the last entry is the script, which may be empty.
  out.script = plain.subspan(pos);
  return out;
}

}  // namespace qvn::launcher
