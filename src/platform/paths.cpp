/*
 * Works out directories from environment variables and the user's home, then appends the
 * application identifier. Paths are only computed here: nothing is created, and a missing
 * directory is not an error.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // The user database is consulted when HOME is unset or empty.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return Err("unknown path");
}

Result<fs::path> base_dir(const char* variable, const char* fallback_below_home) {
  // A relative value is ignored: with XDG_CACHE_HOME=cache and HOME=/home/u, the result is
  // /home/u/.cache.
  if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback_below_home;
}

}  // namespace

Result<fs::path> config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current directory stands in.
  return ec ? fs::current_path() : exe.parent_path();
}

// Stops at the first base directory that fails. With absolute values in all three variables, the
// home directory is not looked up.
Result<AppPaths> resolve_app_paths(const std::string& identifier) {
  auto data = data_home();
  if (!data) return tl::unexpected(data.error());
  auto cache = cache_home();
  if (!cache) return tl::unexpected(cache.error());
  auto config = config_home();
  if (!config) return tl::unexpected(config.error());
  AppPaths paths;
  paths.data_dir = *data / identifier;
  paths.local_data_dir = paths.data_dir;
  paths.log_dir = paths.local_data_dir / "logs";
  paths.cache_dir = *cache / identifier;
  paths.config_dir = *config / identifier;
  paths.resource_dir = executable_dir();
  return paths;
}

}  // namespace varnox::platform
