/*
 * Decides whether a path may be used, by comparing normalised text with expanded patterns and with
 * single files granted at run time. The constructor turns each pattern into a literal directory
 * plus a glob for the rest; check then tests a path both as written and with its links resolved,
 * and permitted applies deny patterns before allow patterns and grants. files_ can grow while
 * other threads check paths, so files_mutex_ guards it; the pattern lists have no lock.
 */
#include "platform/plugins/fs_scope.hpp"

#include <system_error>

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

// An absolute path without "." segments, repeated or trailing slashes.
std::string clean(const fs::path& path) {
  // Paths are compared as text, so each needs a single spelling: "/a/./b//c/" becomes "/a/b/c".
  // The root "/" keeps its slash.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  // Tested before the single "*", which would otherwise take the first star of the pair.
  if (pattern.starts_with("**")) {
    const std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(rest, text.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    const std::string_view rest = pattern.substr(1);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(rest, text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') return false;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() == '?' ? text.front() != '/' : pattern.front() == text.front())
    return glob_match(pattern.substr(1), text.substr(1));
  return false;
}

FsScope::FsScope(const AppPaths& paths, std::span<const std::string_view> allow, std::span<const std::string_view> deny)
    : allow_(expand(paths, allow)), deny_(expand(paths, deny)) {}

// Written out because a mutex cannot be copied; the new scope gets its own.
FsScope::FsScope(const FsScope& other) : allow_(other.allow_), deny_(other.deny_) {
  std::lock_guard lock(other.files_mutex_);
  files_ = other.files_;
}

FsScope& FsScope::operator=(const FsScope& other) {
  if (this == &other) return *this;
  // The other scope's files are copied out first so that the two mutexes are never held together;
  // two scopes assigned to each other at once cannot deadlock. The patterns are replaced without a
  // lock, so no thread may be checking this scope meanwhile.
  std::set<std::string> files;
  {
    std::lock_guard lock(other.files_mutex_);
    files = other.files_;
  }
  allow_ = other.allow_;
  deny_ = other.deny_;
  std::lock_guard lock(files_mutex_);
  files_ = std::move(files);
  return *this;
}

std::vector<FsScope::Pattern> FsScope::expand(const AppPaths& paths, std::span<const std::string_view> patterns) {
  const std::pair<std::string_view, const fs::path*> variables[] = {
      {"$APPLOCALDATA", &paths.local_data_dir}, {"$APPCONFIG", &paths.config_dir}, {"$APPDATA", &paths.data_dir},
      {"$APPCACHE", &paths.cache_dir},          {"$APPLOG", &paths.log_dir},
  };
  std::vector<Pattern> out;
  for (std::string_view pattern : patterns) {
    for (const auto& [name, dir] : variables) {
      if (!pattern.starts_with(name) || dir->empty()) continue;
      const std::string_view rest = pattern.substr(name.size());
      if (!rest.empty() && rest.front() != '/') continue;  // "$APPDATA" must not match "$APPDATAX"
      const std::string literal = clean(*dir);
      out.push_back({literal, std::string(rest)});
      // The directory may itself lie behind a symbolic link; resolved paths
      // are then compared with its resolved form.
      std::error_code ec;
      const std::string resolved = clean(fs::weakly_canonical(*dir, ec));
      if (!ec && resolved != literal) out.push_back({resolved, std::string(rest)});
      break;
    }
  }
  return out;
}

bool FsScope::matches(const std::vector<Pattern>& patterns, const std::string& path) {
  for (const auto& p : patterns) {
    if (!path.starts_with(p.directory)) continue;
    const std::string_view rest = std::string_view(path).substr(p.directory.size());
    // The directory must end at a path boundary, so "/d" does not cover "/data".
    if (!rest.empty() && rest.front() != '/') continue;
    if (glob_match(p.glob, rest)) return true;
  }
  return false;
}

bool FsScope::permitted(const std::string& path) const {
  // Deny comes first and is final: a file granted through allow_file is refused too if a deny
  // pattern matches it.
  if (matches(deny_, path)) return false;
  if (matches(allow_, path)) return true;
  std::lock_guard lock(files_mutex_);
  return files_.contains(path);
}

Result<fs::path> FsScope::check(const fs::path& path) const {
  if (!path.is_absolute()) return Errf("forbidden path: {} is not absolute", path.string());
  // Checked on the path as given, because clean would fold "/d/x/../y" into "/d/y" and hide the
  // "..".
  for (const auto& part : path) {
    if (part == "..") return Errf("forbidden path: {} contains `..`", path.string());
  }
  const std::string literal = clean(path);
  if (!permitted(literal)) return Errf("forbidden path: {} is outside the allowed scope", path.string());
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which a file about to be
  // created needs.
  const std::string resolved = clean(fs::weakly_canonical(literal, ec));
  if (ec) return Errf("cannot resolve {}: {}", path.string(), ec.message());
  // With /d/link pointing to /etc, "/d/link/x" passes as written but is refused here as "/etc/x".
  if (resolved != literal && !permitted(resolved))
    return Errf("forbidden path: {} leads to {} outside the allowed scope", path.string(), resolved);
  // The unresolved form is returned, so removing or renaming a link acts on the link and not on
  // its target.
  return fs::path(literal);
}

// Both spellings are stored because check asks for both when they differ. If links cannot be
// resolved, only the literal one is granted. The disk lookups are done before the lock is taken.
void FsScope::allow_file(const fs::path& file) {
  std::error_code ec;
  std::string literal = clean(fs::absolute(file, ec));
  std::string resolved = clean(fs::weakly_canonical(file, ec));
  std::lock_guard lock(files_mutex_);
  files_.insert(std::move(literal));
  if (!ec) files_.insert(std::move(resolved));
}

}  // namespace varnox::platform
