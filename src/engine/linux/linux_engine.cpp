#include "engine/linux/linux_engine.hpp"

#include <signal.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "engine/common/sysproxy.hpp"
#include "engine/linux/dns_override.hpp"
#include "engine/linux/privileged.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::engine {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::linux";
}  // namespace

asio::awaitable<VoidResult> platform_stop(platform::AppHandle& app, std::optional<ProxyMode> mode,
                                          std::unique_ptr<platform::ChildHandle> child,
                                          std::function<void()> clear_desktop_proxy) {
  if (!mode) co_return VoidResult{};  // `child`, if any, is released without a signal

  if (*mode == ProxyMode::TunProxy) {
    // The helper ends the root core itself; no signal from here, no pause.
    auto pair = take_dns_override();
    auto stopped = stop_tun_and_restore_dns(pair);
    if (!stopped) {
      log::error(kTarget, "Failed to stop TUN process: {}", stopped.error());
      co_return stopped;
    }
    co_return VoidResult{};
  }

  if (*mode == ProxyMode::SystemProxy) {
    if (clear_desktop_proxy) {
      clear_desktop_proxy();
    } else {
      (void)clear_system_proxy(app);
    }
  }
  bool signalled = false;
  if (child) {
    const auto pid = child->pid();
    int error = 0;
    if (auto sent = child->send_signal(SIGTERM, &error); !sent) {
      if (error == ESRCH) {
        log::debug(kTarget, "[stop] PID {} already exited before SIGTERM", pid);
      } else {
        log::error(kTarget, "[stop] Failed to send SIGTERM to PID {}: {}", pid, sent.error());
      }
    } else {
      signalled = true;
    }
  }
  co_await platform::sleep_for(kStopGrace);
  // A hung core would otherwise keep serving on our ports while the state
  // says idle, until the next start's clean-up.
  if (signalled && !co_await wait_child_gone(*child, kTermGrace - kStopGrace)) {
    log::warn(kTarget, "[stop] PID {} still there {}ms after SIGTERM; sending SIGKILL", child->pid(), kTermGrace.count());
    (void)child->send_signal(SIGKILL);
    if (!co_await wait_child_gone(*child, kKillWait))
      log::error(kTarget, "[stop] PID {} still there after SIGKILL", child->pid());
  }
  child.reset();
  co_return VoidResult{};
}

asio::awaitable<bool> wait_child_gone(platform::ChildHandle& child, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kPoll{20};
  // Signal 0 through the handle fails once the child has been reaped (it
  // signals through a pidfd, so a recycled pid is never hit).
  for (auto waited = std::chrono::milliseconds(0); child.send_signal(0).has_value(); waited += kPoll) {
    if (waited >= limit) co_return false;
    co_await platform::sleep_for(kPoll);
  }
  co_return true;
}

}  // namespace varnox::engine
