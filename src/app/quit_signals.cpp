#include "app/quit_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

#include "app/quit.hpp"
#include "platform/log.hpp"

namespace varnox::app {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::events";

struct SignalHook {
  platform::AppHandle* app;
  const char* name;
};

gboolean on_quit_signal(gpointer data) noexcept {
  const auto* hook = static_cast<const SignalHook*>(data);
  try {
    log::info(kTarget, "[signal] {} received, quitting", hook->name);
    app::run_quit_blocking(*hook->app);
  } catch (const std::exception& e) {
    log::error(kTarget, "[signal] {} handling failed: {}", hook->name, e.what());
  } catch (...) {
    log::error(kTarget, "[signal] {} handling failed", hook->name);
  }
  // The source stays: removing the last one would give the signal back its
  // default action, and a second signal would then kill us mid-sequence.
  return G_SOURCE_CONTINUE;
}

void free_hook(gpointer data) noexcept { delete static_cast<SignalHook*>(data); }

}  // namespace

void install_quit_signals(platform::AppHandle& app) {
  constexpr struct {
    int number;
    const char* name;
  } kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& signal : kSignals) {
    // Ahead of window and page work, so a logout is honoured promptly.
    g_unix_signal_add_full(G_PRIORITY_HIGH, signal.number, on_quit_signal,
                           new SignalHook{&app, signal.name}, free_hook);
  }
}

}  // namespace varnox::app
