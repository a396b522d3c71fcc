#pragma once
// The shell commands: facts about the application (directories, icon,
// versions) and small desktop actions (open a directory, the developer
// tools, the log window). Each body takes what the router injects and the
// command's arguments in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::commands {

// main thread: {"log_dir", "data_dir", "cache_dir", "config_dir",
// "local_data_dir"} from the environment as it is now; "unknown path"
// without a home directory.
Result<nlohmann::ordered_json> get_app_paths(platform::AppHandle& app);

// main thread: the default window icon as the bytes of an RGBA PNG image.
std::vector<std::uint8_t> get_tray_icon(platform::AppHandle& app);

// main thread: the developer tools of the "main" window's webview.
void open_devtools(platform::AppHandle& app);

// main thread: starts `xdg-open path` and does not wait for it.
VoidResult open_directory(const std::string& path);

// main thread: "1.4.43".
std::string get_app_version(platform::AppHandle& app);

// main thread: nothing to do on this platform.
void set_native_window_theme(const std::optional<std::string>& theme);

// runtime: shows, focuses and unminimises the window `label`, or creates it
// (800 x 600) on "index.html?windowTag=<windowTag>". Failures are only logged.
asio::awaitable<void> create_window(platform::AppHandle& app, std::string label, std::string window_tag,
                                    std::string title);

// runtime: the core's "sing-box version" output, unchanged.
asio::awaitable<Result<std::string>> version(platform::AppHandle& app);

}  // namespace varnox::commands
