/*
 * Keeps a process-wide list of core children behind one mutex. add_live_core puts a child in, and
 * forget_live_core takes it out once it has ended. end_live_cores_before copies the older entries
 * under the lock, then signals and awaits them without it.
 */
#include "core/live_cores.hpp"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "engine/linux/linux_engine.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
using engine::kKillWait;
using engine::kTermGrace;

struct LiveCore {
  std::uint64_t launch = 0;
  std::uint32_t pid = 0;
  // Shared, so a copy taken by end_live_cores_before stays usable after forget_live_core erases
  // the entry.
  std::shared_ptr<platform::ChildHandle> handle;
};

// Never destroyed: monitors may forget a core while the process exits.
struct LiveCores {
  std::mutex mutex;
  std::vector<LiveCore> cores;
};

LiveCores& live() {
  static auto* const instance = new LiveCores();
  return *instance;
}

// Signal 0 through the handle: false once the child has been reaped (the
// handle signals through a pidfd, so a recycled pid is never hit).
bool still_there(platform::ChildHandle& handle) { return handle.send_signal(0).has_value(); }

using engine::wait_child_gone;

}  // namespace

void add_live_core(std::uint64_t launch, std::unique_ptr<platform::ChildHandle> handle) {
  // Read before the handle is moved into the list below.
  const auto pid = static_cast<std::uint32_t>(handle->pid());
  auto& l = live();
  std::lock_guard lock(l.mutex);
  l.cores.push_back({launch, pid, std::shared_ptr<platform::ChildHandle>(std::move(handle))});
}

void forget_live_core(std::uint64_t launch, std::uint32_t pid) {
  auto& l = live();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.cores, [&](const LiveCore& core) { return core.launch == launch && core.pid == pid; });
}

asio::awaitable<void> end_live_cores_before(std::uint64_t launch, std::uint64_t action) {
  std::vector<LiveCore> older;
  {
    // The lock ends with this block, before any co_await; held across one, it would block
    // forget_live_core while the coroutine is suspended.
    auto& l = live();
    std::lock_guard lock(l.mutex);
    // For launch 5, entries of launches 3 and 4 are copied, while 5 and 6 are left alone.
    for (const auto& core : l.cores)
      if (core.launch < launch) older.push_back(core);
  }
  // SIGTERM goes to all of them before the first wait, so they shut down side by side.
  for (auto& core : older) {
    if (!still_there(*core.handle)) continue;
    log::warn(kTarget, "[start] action={} core pid={} of an earlier start still runs; stopping it before spawning",
              action, core.pid);
    (void)core.handle->send_signal(SIGTERM);
  }
  // Entries are not erased here; that is left to forget_live_core.
  for (auto& core : older) {
    if (co_await wait_child_gone(*core.handle, kTermGrace)) continue;
    log::warn(kTarget, "[start] action={} core pid={} survived SIGTERM; sending SIGKILL", action, core.pid);
    (void)core.handle->send_signal(SIGKILL);
    if (!co_await wait_child_gone(*core.handle, kKillWait))
      log::error(kTarget, "[start] action={} core pid={} still there after SIGKILL", action, core.pid);
  }
}

}  // namespace varnox::core
