// The environment handed to children: a copy of the launcher's own, changed
// by name the way Windows matches names (case ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::launcher {

class EnvMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The launcher's own environment, as the process holds it now.
  static EnvMap fromProcess();

  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every variable of this name, whatever its case.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

  // name=value, each ended by a NUL, and one more NUL; two NULs when empty.
  std::u16string block() const;

 private:
  std::vector<Entry> entries_;
};

// Windows' rule for variable names: equal when they differ only in case.
bool sameVariableName(std::string_view a, std::string_view b);

// The starter's engine sees only variables whose names pass this list.
bool isStarterAllowedName(std::string_view name);

EnvMap buildStarterEnvironment(const EnvMap& launcherEnvironment);

}  // namespace qvn::launcher
