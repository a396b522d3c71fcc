/*
 * Keeps a stack of earlier values: set() pushes what a variable held, or nullopt if it was absent,
 * before changing it, and the destructor works the stack off.
 */
#pragma once
// Sets (or unsets) environment variables for a scope and restores them.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnox::testlib {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~EnvGuard() {
    // Newest first, so a variable set twice ends at its first value: from 1, setting 2 and then 3
    // saves 1, 2 and restores 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullopt unsets the variable.
  EnvGuard& set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varnox::testlib
