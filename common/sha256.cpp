/*
 * Wraps a CNG hash object for running digests, with a one-call form and a comparison beside it.
 * create() opens the provider and then the hash, update() may be called many times, and finish()
 * ends the object's use.
 */
#include "common/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace qvn {

namespace {
struct AlgCloser {
  void operator()(void* h) const noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashCloser {
  void operator()(void* h) const noexcept { BCryptDestroyHash(h); }
};
bool ok(NTSTATUS s) { return s >= 0; }
}  // namespace

// Members are destroyed in reverse order, so the hash goes before the provider it was created
// from.
struct Sha256::State {
  std::unique_ptr<void, AlgCloser> alg;
  std::unique_ptr<void, HashCloser> hash;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because destroying the pointer needs the complete State.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return std::nullopt;
  state->alg.reset(alg);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!ok(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

bool Sha256::update(std::span<const std::uint8_t> data) {
  // Empty after finish() or after a move from this object; both calls then report failure.
  if (!state_) return false;
  while (!data.empty()) {
    // The provider takes a 32-bit length, so longer data goes in as several pieces.
    const ULONG piece = static_cast<ULONG>(
        std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    if (!ok(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data.data()), piece, 0))) return false;
    data = data.subspan(piece);
  }
  return true;
}

std::optional<Sha256Digest> Sha256::finish() {
  if (!state_) return std::nullopt;
  Sha256Digest out{};
  const bool done = ok(BCryptFinishHash(state_->hash.get(), out.data(), static_cast<ULONG>(out.size()), 0));
  // Released on failure too, so a digest can be asked for only once.
  state_.reset();
  if (!done) return std::nullopt;
  return out;
}

std::optional<Sha256Digest> sha256Of(std::span<const std::uint8_t> data) {
  auto h = Sha256::create();
  if (!h || !h->update(data)) return std::nullopt;
  return h->finish();
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // Gathers the differences of all bytes without leaving early; only unequal lengths return at
  // once.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qvn
