#include "core/process_manager.hpp"

#include "core/desktop_proxy.hpp"
#include "engine/linux/linux_engine.hpp"

namespace varnox::core {
namespace {

struct ProcessRecord {
  std::mutex mutex;
  ProcessManager record;
};

// PROCESS_MANAGER: created on first use and never destroyed, so a monitor
// task that outlives main() cannot touch a dead record. A std::mutex has no
// poisoned state: a holder that fails only leaves fields it had written.
ProcessRecord& process_record() {
  static auto* PROCESS_MANAGER = new ProcessRecord();
  return *PROCESS_MANAGER;
}

}  // namespace

void ProcessManager::reset() {
  child.reset();
  mode.reset();
  config_path.reset();
  is_stopping = false;
  launch = 0;
}

ProcessManagerGuard acquire() {
  auto& record = process_record();
  return ProcessManagerGuard(record.mutex, record.record);
}

PmSnapshot pm_snapshot() {
  auto guard = acquire();
  PmSnapshot snapshot;
  if (guard->child) {
    snapshot.pid = static_cast<std::uint32_t>(guard->child->pid());
    // Signal 0: existence and permission check only; nothing is delivered.
    snapshot.alive = guard->child->send_signal(0).has_value();
  }
  snapshot.mode = guard->mode;
  return snapshot;
}

asio::awaitable<VoidResult> stop_recorded_core(platform::AppHandle& app) {
  std::unique_ptr<platform::ChildHandle> child;
  std::optional<engine::ProxyMode> mode;
  std::uint64_t launch = 0;
  {
    auto record = acquire();
    record->is_stopping = true;
    mode = record->mode;
    launch = record->launch;
    child = std::move(record->child);
  }
  co_return co_await engine::platform_stop(app, mode, std::move(child),
                                           [&app, launch] { (void)clear_desktop_proxy_for(app, launch); });
}

}  // namespace varnox::core
