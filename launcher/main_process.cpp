/*
 * Maps the bytes of build.json to a kind, and a kind plus the launcher's folder to a program path
 * with its arguments. These are string operations that open no file, so the caller does the
 * reading and the starting.
 */
#include "launcher/main_process.h"

#include "common/json_reader.h"
#include "common/win_path.h"

namespace qvn::launcher {

MainProcessKind mainProcessFromBuildJson(std::string_view contents) {
  if (contents.size() >= kBuildJsonLimit) return MainProcessKind::Bun;
  auto doc = json::parseDocument(contents);
  if (!doc || doc->rootKind != json::TokenKind::ObjectBegin) return MainProcessKind::Bun;
  const std::string* value = doc->stringMember("mainProcess");
  if (!value) return MainProcessKind::Bun;
  // Matching is exact and case-sensitive: "rust" gives Rust, while "Rust" falls through to Bun.
  if (*value == "hollowmere") return MainProcessKind::Hollowmere;
  if (*value == "zig") return MainProcessKind::Zig;
  if (*value == "rust") return MainProcessKind::Rust;
  if (*value == "go") return MainProcessKind::Go;
  if (*value == "odin") return MainProcessKind::Odin;
  return MainProcessKind::Bun;
}

std::string resourcePath(std::string_view launcherFolder, std::string_view name) {
  return path::join(path::join(path::join(launcherFolder, ".."), "Resources"), name);
}

MainProcess mainProcessFor(MainProcessKind kind, std::string_view launcherFolder) {
  MainProcess out{kind, {}, {}};
  switch (kind) {
    case MainProcessKind::Bun:
    case MainProcessKind::Hollowmere:
      // These two kinds run a script, so main.js follows the program; the rest are a main.exe
      // started without arguments.
      out.program = path::join(launcherFolder, kind == MainProcessKind::Bun ? "bun.exe" : "hollowmere.exe");
      out.args = {out.program, resourcePath(launcherFolder, "main.js")};
      break;
    default:
      out.program = path::join(launcherFolder, "main.exe");
      out.args = {out.program};
      break;
  }
  return out;
}

}  // namespace qvn::launcher
