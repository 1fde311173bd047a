// Opening Resources\start.pack: reading it under its size limit, then
// authenticating and decrypting it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/errors.h"
#include "launcher/pack_format.h"

namespace qvn::launcher {

// An opened pack owns its plaintext; entries and script point into it. The
// plaintext is wiped when the pack goes away.
class OpenedPack {
 public:
  OpenedPack() = default;
  OpenedPack(OpenedPack&&) noexcept = default;
  OpenedPack& operator=(OpenedPack&&) noexcept = default;
  ~OpenedPack();

  const std::vector<PackEntry>& entries() const { return contents_.entries; }
  std::span<const std::uint8_t> script() const { return contents_.script; }
  // Overwrites the script's bytes with zeros once it has been delivered.
  void wipeScript();

 private:
  friend Result<OpenedPack> openStartPack(std::string_view launcherFolder);
  std::vector<std::uint8_t> plaintext_;
  PackContents contents_;
};

std::string startPackPath(std::string_view launcherFolder);

// Reads, authenticates, decrypts and splits the pack.
Result<OpenedPack> openStartPack(std::string_view launcherFolder);

}  // namespace qvn::launcher
