/*
 * Reads start.pack into memory, decrypts it and returns an OpenedPack that holds the plaintext
 * together with views into it. The steps depend on each other: the entries and script are split
 * out after openSealed has accepted the whole ciphertext, so unauthenticated bytes are not parsed
 * as entries.
 */
#include "launcher/pack.h"

#include <windows.h>

#include <new>

#include "launcher/files.h"
#include "launcher/main_process.h"
#include "launcher/pack_cipher.h"

namespace qvn::launcher {

OpenedPack::~OpenedPack() {
  if (!plaintext_.empty()) SecureZeroMemory(plaintext_.data(), plaintext_.size());
}

void OpenedPack::wipeScript() {
  if (!contents_.script.empty()) {
    SecureZeroMemory(const_cast<std::uint8_t*>(contents_.script.data()), contents_.script.size());
  }
}

std::string startPackPath(std::string_view launcherFolder) { return resourcePath(launcherFolder, "start.pack"); }

Result<OpenedPack> openStartPack(std::string_view launcherFolder) {
  std::vector<std::uint8_t> file;
  {
    auto handle = openExisting(startPackPath(launcherFolder));
    if (!handle) {
      return std::unexpected(handle.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::PackUnreadable);
    }
    auto size = fileSizeOf(handle->get());
    if (!size || *size > kPackMaxSize) return std::unexpected(Error::PackUnreadable);
    try {
      file.resize(static_cast<std::size_t>(*size));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    std::size_t filled = 0;
    // A read may return less than asked for, so reading goes on until the buffer is full. Zero
    // bytes before then means the file ended short of the size taken earlier.
    while (filled < file.size()) {
      auto got = readChunkFrom(handle->get(), std::span(file).subspan(filled));
      if (!got || *got == 0) return std::unexpected(Error::PackUnreadable);
      filled += *got;
    }
  }
  PackKey key = buildPackKey();
  auto seal = splitPackFile(file);
  if (!seal) return std::unexpected(seal.error());

  OpenedPack pack;
  try {
    // Sized once, before views are taken, because a later resize could move the bytes away from
    // them. Moving the pack hands over the same heap buffer, so the views stay valid.
    pack.plaintext_.resize(seal->ciphertext.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!openSealed(key, *seal, pack.plaintext_)) return std::unexpected(Error::PackDamaged);
  auto contents = splitPackPlaintext(pack.plaintext_);
  if (!contents) return std::unexpected(contents.error());
  pack.contents_ = std::move(*contents);
  return pack;
}

}  // namespace qvn::launcher
