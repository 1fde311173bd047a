// SHA-256 through the system's cryptography provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qvn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running digest. create() gives nothing when the provider cannot be
// opened; update() and finish() report false on a provider failure.
class Sha256 {
 public:
  static std::optional<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  bool update(std::span<const std::uint8_t> data);
  std::optional<Sha256Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::optional<Sha256Digest> sha256Of(std::span<const std::uint8_t> data);

// Equality that takes the same time wherever the first difference lies.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace qvn
