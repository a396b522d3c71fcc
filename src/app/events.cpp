#include "app/events.hpp"

#include "app/main_window.hpp"
#include "app/quit.hpp"
#include "app/setup.hpp"
#include "core/engine_control.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::app {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::events";
}  // namespace

void on_window_event(platform::AppHandle& app, platform::WindowEvent& event) {
  const bool main = event.label == kMainWindowLabel;
  switch (event.kind) {
    case platform::WindowEvent::Kind::CloseRequested:
      if (!main) return;  // other windows (the log window) close normally
      // The main window is never closed: it goes to the tray.
      event.prevent_close = true;
      log::info(kTarget, "窗口关闭请求被重定向为最小化到托盘");
      if (auto* windows = app.windows(); windows && windows->exists(event.label)) (void)windows->minimize(event.label);
      return;
    case platform::WindowEvent::Kind::Destroyed:
      if (main) {
        log::info(kTarget, "主窗口被销毁，应用将退出");
        app::run_quit_blocking(app);
      }
      log::info(kTarget, "Destroyed");
      return;
    case platform::WindowEvent::Kind::PageLoaded:
      // The interface is up: start-up's background work may run now.
      if (main) start_deferred_start_up(app);
      return;
    default:
      return;
  }
}

void on_menu_event(platform::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_dashboard(app);
  } else if (id == "quit") {
    app::run_quit_blocking(app);
  } else if (id == "enable") {
    // The interface toggles the engine itself.
  } else {
    log::warn(kTarget, "menu item {} not handled", platform::debug_quoted(id));
  }
}

void on_run_event(platform::AppHandle& /*app*/, platform::RunEvent event) {
  if (event != platform::RunEvent::Exit) return;  // an exit request is never prevented
  log::info(kTarget, "[exit] RunEvent::Exit fired, performing final proxy cleanup");
  core::cleanup_on_shutdown();
}

}  // namespace varnox::app
