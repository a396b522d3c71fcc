/*
 * Desktop actions for the interface: developer tools, the file manager and extra windows. The
 * window functions work through app.windows(), which may be null, and they return nothing, so
 * create_window's failures show up only in the log. open_directory does hand its error back to the
 * caller.
 */
#include "commands/shell/shell_commands.hpp"

#include "config/app_config.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::shell";
}  // namespace

void open_devtools(platform::AppHandle& app) {
  if (auto* windows = app.windows()) (void)windows->open_devtools(std::string(config::kMainWindow.label));
}

VoidResult open_directory(const std::string& path) {
  // Directly, without a shell: the path is one argument whatever it holds.
  platform::CommandSpec spec{"xdg-open", {path}, std::nullopt, {}, true};
  if (auto started = platform::spawn_detached(spec); !started)
    return Errf("Failed to open directory: {}", started.error());
  return {};
}

// The strings are taken by value because an awaitable starts running only when awaited, by which
// time the caller's own may be gone. `app` is a reference and must outlive the call.
asio::awaitable<void> create_window(platform::AppHandle& app, std::string label, std::string window_tag,
                                    std::string title) {
  platform::WindowApi* windows = app.windows();
  if (!windows) {
    log::error(kTarget, "Failed to create window: {}", "no window system");
    co_return;
  }
  // An existing window with this label is reused, and the tag and title passed in are ignored.
  // Each of the three steps is tried even when the one before it failed.
  if (windows->exists(label)) {
    if (auto r = windows->show(label); !r) log::error(kTarget, "Failed to show existing window: {}", r.error());
    if (auto r = windows->set_focus(label); !r) log::error(kTarget, "Failed to focus existing window: {}", r.error());
    if (auto r = windows->unminimize(label); !r)
      log::error(kTarget, "Failed to unminimize existing window: {}", r.error());
    co_return;
  }
  platform::WindowOptions options;
  options.label = std::move(label);
  options.url = "index.html?windowTag=" + window_tag;  // as received, not escaped
  options.title = std::move(title);
  options.width = 800;
  options.height = 600;
  if (auto created = windows->create(options); !created) log::error(kTarget, "Failed to create window: {}", created.error());
}

}  // namespace varnox::commands
