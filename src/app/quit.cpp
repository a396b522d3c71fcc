#include "app/quit.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>

#include "app/stale_proxy.hpp"
#include "core/engine_control.hpp"
#include "platform/log.hpp"

namespace varnox::app {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::shell";
std::atomic<bool> quitting{false};
// The desktop tools answer in tens of milliseconds; one that hangs does not
// keep the quit waiting longer than this.
constexpr auto kRepairWaitLimit = std::chrono::seconds(3);
}  // namespace

asio::awaitable<void> quit(platform::AppHandle& app) {
  log::info(kTarget, "Quitting application...");
  core::refuse_starts();
  // The same stop as the `stop` command; it absorbs its own failures.
  co_await core::stop(app);
  log::info(kTarget, "Proxy stopped successfully.");
  log::info(kTarget, "Application stopped successfully.");
  app.exit(0);
}

void run_quit_blocking(platform::AppHandle& app) {
  if (quitting.exchange(true)) return;
  // The sequence runs here, on a context of its own that only this thread
  // drives: the stop's pauses are timers of that context and every tool it
  // runs is waited for on this thread. Quitting therefore never waits for a
  // runtime worker or a blocking-pool thread, which may all be busy (a
  // pkexec prompt, a desktop tool that hangs).
  asio::io_context here;
  bool exited = false;
  asio::co_spawn(here, quit(app), [&](std::exception_ptr error) {
    exited = !error;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error(kTarget, "quit sequence failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "quit sequence failed with an unknown exception");
    }
  });
  here.run();
  // The process ends soon after this returns, taking down what a start-up
  // desktop proxy check that is still running its tools would use next.
  finish_stale_desktop_proxy_repair(kRepairWaitLimit);
  // The application ends whatever happened on the way.
  if (!exited) app.exit(0);
}

bool quit_started() noexcept { return quitting.load(); }

}  // namespace varnox::app
