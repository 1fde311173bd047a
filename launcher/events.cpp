#include "launcher/events.h"

namespace qvn::launcher {

namespace {
constexpr std::string_view kPrefix = "[electrobun:process] ";

std::string head(std::string_view event, std::uint32_t launcherPid) {
  std::string s(kPrefix);
  s += "{\"event\":\"";
  s += event;
  s += "\",\"launcherPid\":";
  s += std::to_string(launcherPid);
  return s;
}

void identityAndTime(std::string& s, const ChildIdentity& child, std::uint64_t observed) {
  s += ",\"pid\":" + std::to_string(child.pid);
  s += ",\"createdFiletime\":\"" + std::to_string(child.createdFiletime) + "\"";
  s += ",\"observedFiletime\":\"" + std::to_string(observed) + "\"";
}
}  // namespace

std::string spawnEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed) {
  std::string s = head("spawn", launcherPid);
  identityAndTime(s, child, observed);
  return s + "}";
}

std::string identityErrorEventLine(std::uint32_t launcherPid, std::uint64_t observed, std::string_view error) {
  std::string s = head("identity-error", launcherPid);
  s += ",\"observedFiletime\":\"" + std::to_string(observed) + "\"";
  s += ",\"error\":\"";
  s += error;  // an error name: letters only, nothing to escape
  return s + "\"}";
}

std::string waitErrorEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed) {
  std::string s = head("wait-error", launcherPid);
  identityAndTime(s, child, observed);
  return s + "}";
}

std::string exitEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed,
                          std::uint32_t code) {
  std::string s = head("exit", launcherPid);
  identityAndTime(s, child, observed);
  s += ",\"code\":" + std::to_string(code);
  return s + "}";
}

}  // namespace qvn::launcher
