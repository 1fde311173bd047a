// AES-256-GCM opening of the start pack through the system's provider.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "launcher/pack_format.h"

namespace qvn::launcher {

// The pack key, put together at run time from two stored shares and wiped
// when it goes away.
class PackKey {
 public:
  PackKey();
  ~PackKey();
  PackKey(const PackKey&) = delete;
  PackKey& operator=(const PackKey&) = delete;
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

inline PackKey buildPackKey() { return PackKey(); }

// Authenticates magic, nonce and ciphertext against the tag and only then
// yields the plaintext in `out` (as long as the ciphertext). On any failure
// `out` is wiped and false returned.
bool openSealed(const PackKey& key, const PackSeal& seal, std::span<std::uint8_t> out);

}  // namespace qvn::launcher
