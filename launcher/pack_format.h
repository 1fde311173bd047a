// The start pack's format, Resources\start.pack: "QVNPACK1", a 12-byte
// nonce, the AES-256-GCM ciphertext and its 16-byte tag. Inside, a list of
// files with their SHA-256, then the start script. Pure functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "launcher/errors.h"

namespace qvn::launcher {

inline constexpr std::string_view kPackMagic = "QVNPACK1";
inline constexpr std::size_t kPackMinSize = 40;
inline constexpr std::uint64_t kPackMaxSize = 536870912;  // 512 MiB
inline constexpr std::uint32_t kPackMaxEntries = 4096;

struct PackSeal {
  std::span<const std::uint8_t> magic;  // the additional authenticated data
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> ciphertext;
  std::span<const std::uint8_t> tag;
};

// Splits a whole pack file into its sealed parts (PackDamaged when it is
// too short or has another magic).
Result<PackSeal> splitPackFile(std::span<const std::uint8_t> file);

struct PackEntry {
  std::string_view path;  // relative to the launcher folder, "/" between parts
  std::array<std::uint8_t, 32> digest;
};

struct PackContents {
  std::vector<PackEntry> entries;
  std::span<const std::uint8_t> script;
};

// Views into `plaintext`, which must outlive the result.
Result<PackContents> splitPackPlaintext(std::span<const std::uint8_t> plaintext);

}  // namespace qvn::launcher
