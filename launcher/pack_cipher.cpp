#include "launcher/pack_cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <memory>

#include "launcher/pack_key_shares.h"

namespace qvn::launcher {

PackKey::PackKey() {
  // Read through volatile so the compiler cannot fold the two shares into
  // the whole key at build time and store that instead.
  const volatile std::uint8_t* a = kPackKeyShareA;
  const volatile std::uint8_t* b = kPackKeyShareB;
  for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

PackKey::~PackKey() { SecureZeroMemory(bytes_.data(), bytes_.size()); }

namespace {
struct AlgCloser {
  void operator()(void* h) const noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyCloser {
  void operator()(void* h) const noexcept { BCryptDestroyKey(h); }
};
}  // namespace

bool openSealed(const PackKey& key, const PackSeal& seal, std::span<std::uint8_t> out) {
  auto fail = [&] {
    if (!out.empty()) SecureZeroMemory(out.data(), out.size());
    return false;
  };
  if (out.size() != seal.ciphertext.size() || seal.nonce.size() != 12 || seal.tag.size() != 16 ||
      seal.ciphertext.empty()) {
    return fail();
  }
  BCRYPT_ALG_HANDLE algRaw = nullptr;
  if (BCryptOpenAlgorithmProvider(&algRaw, BCRYPT_AES_ALGORITHM, nullptr, 0) < 0) return fail();
  std::unique_ptr<void, AlgCloser> alg(algRaw);
  if (BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0) < 0) {
    return fail();
  }
  std::uint8_t secret[32];
  for (std::size_t i = 0; i < 32; ++i) secret[i] = key.bytes()[i];
  BCRYPT_KEY_HANDLE keyRaw = nullptr;
  const NTSTATUS made = BCryptGenerateSymmetricKey(alg.get(), &keyRaw, nullptr, 0, secret, 32, 0);
  SecureZeroMemory(secret, sizeof secret);
  if (made < 0) return fail();
  std::unique_ptr<void, KeyCloser> aes(keyRaw);

  // Real buffers throughout: an empty input given as a null pointer has been
  // seen to skip the tag check.
  std::uint8_t nonce[12], tag[16], aad[8];
  std::memcpy(nonce, seal.nonce.data(), sizeof nonce);
  std::memcpy(tag, seal.tag.data(), sizeof tag);
  std::memcpy(aad, seal.magic.data(), sizeof aad);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce;
  info.cbNonce = sizeof nonce;
  info.pbAuthData = aad;
  info.cbAuthData = sizeof aad;
  info.pbTag = tag;
  info.cbTag = sizeof tag;
  ULONG written = 0;
  // One call: the provider checks the tag over the whole input and fails
  // with a tag mismatch; nothing of `out` is looked at unless it succeeded.
  const NTSTATUS status =
      BCryptDecrypt(aes.get(), const_cast<PUCHAR>(seal.ciphertext.data()), static_cast<ULONG>(seal.ciphertext.size()),
                    &info, nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &written, 0);
  if (status < 0 || written != out.size()) return fail();
  return true;
}

}  // namespace qvn::launcher
