#include "launcher/identity.h"

#include "common/json_reader.h"
#include "common/win_path.h"

namespace qvn::launcher {

bool isSafePathComponent(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
  }
  return true;
}

bool isValidChannel(std::string_view text) {
  return text == "stable" || text == "canary" || text == "dev";
}

bool isValidInstallRootName(std::string_view text) {
  if (!isSafePathComponent(text)) return false;
  if (text.back() == ' ' || text.back() == '.') return false;
  return text.find_first_of("\"%*:<>?|") == std::string_view::npos;
}

Result<InstallIdentity> parseInstallIdentity(std::string_view contents) {
  using json::TokenKind;
  json::Reader reader(contents);
  auto root = reader.next();
  if (!root) return std::unexpected(fromJson(root.error()));
  if (root->kind != TokenKind::ObjectBegin) return std::unexpected(Error::UnexpectedToken);

  std::optional<std::string> identifier, channel;
  std::optional<std::string> name, displayName, hash;
  bool seenName = false, seenDisplayName = false, seenHash = false;

  for (;;) {
    auto key = reader.next();
    if (!key) return std::unexpected(fromJson(key.error()));
    if (key->kind == TokenKind::ObjectEnd) break;

    auto required = [&](std::optional<std::string>& slot) -> Result<void> {
      if (slot) return std::unexpected(Error::DuplicateField);
      auto v = reader.next();
      if (!v) return std::unexpected(fromJson(v.error()));
      if (v->kind != TokenKind::String) return std::unexpected(Error::UnexpectedToken);
      slot = std::move(v->text);
      return {};
    };
    auto optionalText = [&](std::optional<std::string>& slot, bool& seen) -> Result<void> {
      if (seen) return std::unexpected(Error::DuplicateField);
      seen = true;
      auto v = reader.next();
      if (!v) return std::unexpected(fromJson(v.error()));
      if (v->kind == TokenKind::Null) return {};
      if (v->kind != TokenKind::String) return std::unexpected(Error::UnexpectedToken);
      slot = std::move(v->text);
      return {};
    };

    Result<void> step;
    if (key->text == "identifier") step = required(identifier);
    else if (key->text == "channel") step = required(channel);
    else if (key->text == "name") step = optionalText(name, seenName);
    else if (key->text == "displayName") step = optionalText(displayName, seenDisplayName);
    else if (key->text == "hash") step = optionalText(hash, seenHash);
    else {
      auto skipped = reader.skipValue();
      if (!skipped) step = std::unexpected(fromJson(skipped.error()));
    }
    if (!step) return std::unexpected(step.error());
  }
  if (auto end = reader.expectEnd(); !end) return std::unexpected(fromJson(end.error()));
  if (!identifier || !channel) return std::unexpected(Error::MissingField);

  if (!isSafePathComponent(*identifier) || !isValidChannel(*channel)) {
    return std::unexpected(Error::InvalidInstallIdentity);
  }
  for (const auto* field : {&name, &displayName, &hash}) {
    if (*field && !isSafePathComponent(**field)) return std::unexpected(Error::InvalidInstallIdentity);
  }
  return InstallIdentity{std::move(*identifier), std::move(*channel), std::move(name),
                         std::move(displayName), std::move(hash)};
}

Result<std::string> resolveChannelRoot(std::string_view launcherPath, const InstallIdentity& identity) {
  if (!isSafePathComponent(identity.identifier) || !isValidChannel(identity.channel)) {
    return std::unexpected(Error::InvalidInstallIdentity);
  }
  const auto bad = std::unexpected(Error::InvalidInstallLocation);
  if (!path::isAbsolute(launcherPath) || path::lastComponent(launcherPath) != "launcher.exe") return bad;

  std::size_t start = 0;
  for (std::size_t i = 0; i <= launcherPath.size(); ++i) {
    if (i == launcherPath.size() || path::isSeparator(launcherPath[i])) {
      const std::string_view part = launcherPath.substr(start, i - start);
      if (part == "." || part == "..") return bad;
      start = i + 1;
    }
  }

  const auto bin = path::parent(launcherPath);
  if (!bin || path::lastComponent(*bin) != "bin") return bad;
  const auto app = path::parent(*bin);
  if (!app || path::lastComponent(*app) != "app") return bad;
  const auto channelRoot = path::parent(*app);
  if (!channelRoot || !isValidInstallRootName(path::lastComponent(*channelRoot))) return bad;
  const auto identifierFolder = path::parent(*channelRoot);
  if (!identifierFolder || path::lastComponent(*identifierFolder) != identity.identifier) return bad;
  if (!path::parent(*identifierFolder)) return bad;
  return std::string(*channelRoot);
}

std::string versionJsonPath(std::string_view launcherFolder) {
  return path::join(path::join(path::join(launcherFolder, ".."), "Resources"), "version.json");
}

}  // namespace qvn::launcher
