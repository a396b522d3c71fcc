/*
 * Brings the main window to the front through the window API, tolerating a missing API or window.
 * Deep links and the tray do nothing without a main window, while a second start falls back to
 * another open one.
 */
#include "app/main_window.hpp"

#include <string>

#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::app {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::plugins";

// Keeps a failed query distinct from a hidden window in the log.
std::string visibility_text(const Result<bool>& visible) {
  if (visible) return *visible ? "Ok(true)" : "Ok(false)";
  return fmt::format("Err({})", platform::debug_quoted(visible.error()));
}
}  // namespace

void show_dashboard(platform::AppHandle& app) {
  platform::WindowApi* windows = app.windows();
  const std::string label(kMainWindowLabel);
  if (windows == nullptr || !windows->exists(label)) return;
  (void)windows->unminimize(label);
  (void)windows->show(label);
  (void)windows->set_focus(label);
}

void show_window(platform::AppHandle& app) {
  platform::WindowApi* windows = app.windows();
  if (windows == nullptr) return;
  const std::string label(kMainWindowLabel);
  if (windows->exists(label)) {
    (void)windows->unminimize(label);
    (void)windows->show(label);
    (void)windows->set_focus(label);
    // Visibility is queried after the calls above, whose results are dropped, so this line is the
    // trace of whether they worked.
    log::info(kTarget, "[startup] second instance -> window visible={}", visibility_text(windows->is_visible(label)));
    return;
  }
  const auto labels = windows->labels();
  if (labels.empty()) return;
  (void)windows->set_focus(labels.front());
  log::warn(kTarget, "[startup] second instance -> no main window, focused a fallback");
}

}  // namespace varnox::app
