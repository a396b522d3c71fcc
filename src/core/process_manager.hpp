#pragma once
// The one record of the core process this program started.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"
#include "platform/child_process.hpp"
#include "platform/result.hpp"

namespace varnox::core {

struct ProcessManager {
  std::unique_ptr<platform::ChildHandle> child;
  std::optional<engine::ProxyMode> mode;
  std::optional<std::string> config_path;
  bool is_stopping = false;
  // The launch (start_ticket.hpp) that recorded `child`; 0 without one.
  std::uint64_t launch = 0;

  // Drops the child handle (no signal, no wait), clears mode and path and the
  // stopping flag. Callers hold the lock.
  void reset();
};

// The process-wide record and its lock: auto guard = acquire(); guard->mode ...
class ProcessManagerGuard {
 public:
  ProcessManagerGuard(std::mutex& mutex, ProcessManager& record) : lock_(mutex), record_(record) {}
  ProcessManager* operator->() noexcept { return &record_; }
  ProcessManager& operator*() noexcept { return record_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ProcessManager& record_;
};
ProcessManagerGuard acquire();

struct PmSnapshot {
  std::optional<std::uint32_t> pid;
  std::optional<bool> alive;
  std::optional<engine::ProxyMode> mode;
};
PmSnapshot pm_snapshot();

// Marks the record as stopping (the monitor tells the coming exit from a
// crash by it), takes its child out and stops it by the recorded mode
// ("PlatformEngine::stop" in log lines). The desktop proxy is cleared on
// behalf of the recorded launch, so never over a newer launch's set.
asio::awaitable<VoidResult> stop_recorded_core(platform::AppHandle& app);

}  // namespace varnox::core
