#include "commands/shell/quit.hpp"

#include <atomic>

#include "core/engine_control.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::shell";
std::atomic<bool> quitting{false};
}  // namespace

asio::awaitable<void> quit(platform::AppHandle& app) {
  log::info(kTarget, "Quitting application...");
  // The same stop as the `stop` command; it absorbs its own failures.
  co_await core::stop(app);
  log::info(kTarget, "Proxy stopped successfully.");
  log::info(kTarget, "Application stopped successfully.");
  app.exit(0);
}

void run_quit_blocking(platform::AppHandle& app) {
  if (quitting.exchange(true)) return;
  platform::Runtime::get().block_on(quit(app));
}

}  // namespace varnox::commands
