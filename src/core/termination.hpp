#pragma once
// What happens when a launched core ends: the record, the desktop proxy, the
// DNS override and the engine state are settled for the core's launch, and
// "status-changed" goes out to the pages.
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"

namespace varnox::core {

struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
};

// One core's exit, with what its monitor knew of its launch.
struct CoreExit {
  engine::ProxyMode mode;
  std::uint32_t pid = 0;
  std::uint64_t start_epoch = 0;  // the epoch of the start's Start transition
  std::uint64_t launch = 0;       // what confirm_start() gave the start
  std::chrono::steady_clock::time_point started;
  Termination end;
};

// Whether this exit may clean up is settled by the launches (start_ticket.hpp):
// it runs now, waits for a pending start, or only logs why it stays out.
void handle_termination(platform::AppHandle& app, const CoreExit& exit);

}  // namespace varnox::core
