#pragma once
// The application's directories under the XDG base directories.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace varnox::platform {

struct AppPaths {
  std::filesystem::path config_dir;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data_dir;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data_dir;  // same as data_dir on Linux
  std::filesystem::path cache_dir;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log_dir;         // local_data_dir/logs
  std::filesystem::path resource_dir;    // bundled resources (beside the executable)
};

// Base directories, following the XDG Base Directory rules: the variable when
// it holds an absolute path, otherwise the default below $HOME. Fails with
// "unknown path" when neither gives a directory.
Result<std::filesystem::path> config_home();
Result<std::filesystem::path> data_home();
Result<std::filesystem::path> cache_home();

// All directories for an application identifier; fails with "unknown path"
// when there is no home directory.
Result<AppPaths> resolve_app_paths(const std::string& identifier);

// The directory that holds the running executable (/proc/self/exe).
std::filesystem::path executable_dir();

}  // namespace varnox::platform
