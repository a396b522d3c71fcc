#pragma once
// Which paths pages may touch through the file-system service: patterns over
// the application directories ($APPCONFIG, $APPDATA, $APPLOCALDATA,
// $APPCACHE, $APPLOG) with "*" (one path segment) and "**" (any depth), deny
// patterns that win over allow patterns, and single files allowed at run
// time (files dropped on a window).
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "platform/result.hpp"

namespace varnox::platform {

// "*" and "?" never match "/"; "**" matches anything, "/" included.
bool glob_match(std::string_view pattern, std::string_view text);

class FsScope {
 public:
  FsScope() = default;
  FsScope(const AppPaths& paths, std::span<const std::string_view> allow, std::span<const std::string_view> deny);
  FsScope(const FsScope& other);
  FsScope& operator=(const FsScope& other);

  // The path to use for an absolute `path`, or why it is refused. A path with
  // a ".." component is refused outright; the path as written and the path
  // with its symbolic links resolved must both be allowed and not denied.
  Result<std::filesystem::path> check(const std::filesystem::path& path) const;

  // Allows one file (and nothing below it), e.g. a file dropped on a window.
  void allow_file(const std::filesystem::path& file);

 private:
  struct Pattern {
    std::string directory;  // the expanded variable, literal
    std::string glob;       // what follows it, e.g. "/*" or "/cookies"
  };
  static std::vector<Pattern> expand(const AppPaths& paths, std::span<const std::string_view> patterns);
  static bool matches(const std::vector<Pattern>& patterns, const std::string& path);
  bool permitted(const std::string& path) const;

  std::vector<Pattern> allow_;
  std::vector<Pattern> deny_;
  mutable std::mutex files_mutex_;
  std::set<std::string> files_;
};

}  // namespace varnox::platform
