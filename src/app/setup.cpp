#include "app/setup.hpp"

#include <atomic>
#include <memory>

#include "core/app_data.hpp"
#include "app/deep_link.hpp"
#include "app/quit_signals.hpp"
#include "app/stale_proxy.hpp"
#include "app/setup_files.hpp"
#include "app/startup_options.hpp"
#include "app/startup_report.hpp"
#include "app/updater_setup.hpp"
#include "commands/whitelist.hpp"
#include "config/app_config.hpp"
#include "core/core_log.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/plugins/autostart.hpp"
#include "platform/plugins/deep_link_plugin.hpp"
#include "platform/plugins/os_info.hpp"
#include "platform/runtime.hpp"

namespace varnox::app {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::setup";
const std::string kMain(config::kMainWindow.label);

void log_window_geometry(platform::AppHandle& app) {
  platform::WindowApi* windows = app.windows();
  if (!windows || !windows->exists(kMain)) {
    log::warn(kTarget, "[window-geometry] main window not found during setup");
    return;
  }
  auto geometry = windows->geometry(kMain);
  std::string size = "None";
  std::string scale = "None";
  if (geometry) {
    size = fmt::format("Some(PhysicalSize {{ width: {}, height: {} }})", geometry->width, geometry->height);
    scale = fmt::format("Some({})", geometry->scale);
  }
  std::string monitor = "none";
  if (auto found = windows->current_monitor(kMain); found && *found) {
    const auto& m = **found;
    monitor = fmt::format("name={} size={}x{} position={}x{} scale_factor={}",
                          m.name ? fmt::format("Some({})", platform::debug_quoted(*m.name)) : std::string("None"),
                          m.width, m.height, m.x, m.y, m.scale);
  }
  // The toolkit reports the client area only; the frame is the window
  // manager's, so the outer size is the same area here.
  log::info(kTarget, "[window-geometry] inner={} outer={} scale_factor={} monitor={}", size, size, scale, monitor);
}

std::string visibility_text(const Result<bool>& visible) {
  if (visible) return *visible ? "Ok(true)" : "Ok(false)";
  return fmt::format("Err({})", platform::debug_quoted(visible.error()));
}

void show_main_window(platform::AppHandle& app, bool silent) {
  platform::WindowApi* windows = app.windows();
  if (!windows || !windows->exists(kMain)) {
    log::warn(kTarget, "[startup] no main window to show");
    return;
  }
  if (silent) {
    (void)windows->hide(kMain);
  } else {
    (void)windows->show(kMain);
    (void)windows->set_focus(kMain);
  }
  log::info(kTarget, "[startup] window visible={}", visibility_text(windows->is_visible(kMain)));
}

// The links the deep-link service found on the start-up command line.
std::optional<std::vector<std::string>> start_up_links(platform::AppHandle& app) {
  if (auto plugin = app.try_state<platform::DeepLinkPlugin>()) return plugin->get_current();
  std::vector<std::string> schemes(config::kDeepLinkSchemes.begin(), config::kDeepLinkSchemes.end());
  return platform::find_start_up_links(process_args(), schemes);
}

// Managed state for every command and task from here on.
void manage_state(platform::AppHandle& app) {
  app.manage(std::make_shared<core::AppData>());
  app.manage(std::make_shared<engine::EngineStateCell>());
  // From here on a logout or `kill` runs the quit sequence, which needs the
  // engine state above; before this point nothing has been changed yet.
  install_quit_signals(app);
}

// What older versions left behind, and the databases shipped with this one.
void tidy_files(platform::AppHandle& app) {
  cleanup_legacy_cache_files(app);
  core::cleanup_old_varnox_logs(app);
  if (auto copied = copy_database_files(app); !copied)
    log::error(kTarget, "Failed to copy database files: {}", copied.error());
}

// The start-up report's client (libcurl, its TLS context and trust store)
// frees a burst of memory when it ends; hand it back then.
asio::awaitable<void> report_then_release(std::string user_agent) {
  co_await report_captive(std::move(user_agent));
  platform::release_free_memory();
}

// Start-up frees much of what it allocated (the toolkit's and the page's
// first work, the built-in context, the first allowlist refresh), but the
// allocator keeps it. Hand it back as start-up settles (the window's first
// load, its first commands), and later for what finishes late; nothing wakes
// up for this after that.
constexpr auto kStartUpSettling = std::chrono::seconds(3);
constexpr auto kStartUpSettled = std::chrono::seconds(10);
constexpr auto kStartUpLate = std::chrono::seconds(30);

asio::awaitable<void> release_start_up_memory() {
  co_await platform::sleep_for(kStartUpSettling);
  platform::release_free_memory();
  co_await platform::sleep_for(kStartUpSettled - kStartUpSettling);
  platform::release_free_memory();
  co_await platform::sleep_for(kStartUpLate - kStartUpSettled);
  platform::release_free_memory();
}

// Tasks that run on by themselves; none of them is kept or awaited.
// They wait for the main window's page to load: until then the page's web
// process starts up, and the report's TLS set-up and the desktop-proxy
// check's tool runs would compete with it for the processor.
void start_background_tasks(platform::AppHandle& app) {
  platform::Runtime::get().spawn(report_then_release(startup_user_agent(platform::os_info::locale())));
  commands::spawn_whitelist_refresh_task(app);
  // A desktop proxy that an earlier run could not clear (killed, crashed).
  spawn_stale_desktop_proxy_repair(app);
  platform::Runtime::get().spawn(release_start_up_memory());
}

struct DeferredStartUp {
  std::atomic<bool> started{false};
};

// The page's first frame is drawn, and its interface starts, just after its
// load has finished.
constexpr auto kAfterPageLoad = std::chrono::seconds(1);

asio::awaitable<void> start_background_tasks_after_first_frame(platform::AppHandle& app) {
  co_await platform::sleep_for(kAfterPageLoad);
  start_background_tasks(app);
}

// A page that never finishes loading (or a start without one) holds the
// background work back this long at most.
constexpr auto kDeferredStartUpLimit = std::chrono::seconds(5);

asio::awaitable<void> start_deferred_start_up_at_the_latest(platform::AppHandle& app) {
  co_await platform::sleep_for(kDeferredStartUpLimit);
  start_deferred_start_up(app);
}

void defer_background_tasks(platform::AppHandle& app) {
  app.manage(std::make_shared<DeferredStartUp>());
  platform::Runtime::get().spawn(start_deferred_start_up_at_the_latest(app));
}

bool decide_and_log_silent(platform::AppHandle& app) {
  const bool silent = decide_silent(app, process_args(), now_ms());
  log::info(kTarget, "[startup] silent={}", silent);
  return silent;
}

// Deep links: those of later starts, then the one of this start.
void wire_deep_links(platform::AppHandle& app) {
  register_deep_link(app);
  handle_cold_start_deep_link(app, start_up_links(app), now_ms());
}

}  // namespace

VoidResult app_setup(platform::AppHandle& app) {
  // The updater's registration is the only failure that ends the start.
  if (auto registered = register_updater(app); !registered) return registered;
  manage_state(app);
  tidy_files(app);
  defer_background_tasks(app);
  // For diagnosing placement reports.
  log_window_geometry(app);
  const bool silent = decide_and_log_silent(app);
  // Autostart entries written by older versions lack "--silent".
  migrate_autostart(app, platform::Autostart(std::string(config::kIdentity.product_name), {kSilentArg}));
  // The main window was created hidden.
  show_main_window(app, silent);
  wire_deep_links(app);
  return {};
}

void start_deferred_start_up(platform::AppHandle& app) {
  auto deferred = app.try_state<DeferredStartUp>();
  if (!deferred || deferred->started.exchange(true)) return;
  platform::Runtime::get().spawn(start_background_tasks_after_first_frame(app));
}

}  // namespace varnox::app
