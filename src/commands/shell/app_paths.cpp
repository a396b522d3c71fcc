#include "commands/shell/shell_commands.hpp"

#include "config/app_config.hpp"
#include "platform/paths.hpp"

namespace varnox::commands {

Result<nlohmann::ordered_json> get_app_paths(platform::AppHandle&) {
  // Resolved at each call, not taken from start-up: the answer follows the
  // environment, and is never created or tested on disk.
  auto paths = platform::resolve_app_paths(std::string(config::kIdentity.identifier));
  if (!paths) return tl::unexpected(paths.error());
  return nlohmann::ordered_json{{"log_dir", paths->log_dir.string()},
                                {"data_dir", paths->data_dir.string()},
                                {"cache_dir", paths->cache_dir.string()},
                                {"config_dir", paths->config_dir.string()},
                                {"local_data_dir", paths->local_data_dir.string()}};
}

std::string get_app_version(platform::AppHandle&) { return std::string(config::kIdentity.version); }

void set_native_window_theme(const std::optional<std::string>&) {}

}  // namespace varnox::commands
