#pragma once
// The readiness prober of one start: waits for the core's control port
// (127.0.0.1:9191) to accept a connection and moves the engine to running,
// or to failed with "startup timeout" when it never does.
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "engine/common/core_ports.hpp"
#include "platform/app_handle.hpp"

namespace varnox::engine::readiness {

inline constexpr std::chrono::seconds kStartupTimeout{20};
inline constexpr std::chrono::milliseconds kProbeTimeout{150};
inline constexpr std::chrono::milliseconds kProbeInterval{200};

// The prober's loop for the start whose Start transition had `epoch`. It ends
// as soon as that start is superseded (another kind or epoch). `timeout`
// exists for tests; the product always uses kStartupTimeout.
asio::awaitable<void> probe_until_ready(platform::AppHandle& app, std::uint64_t epoch,
                                        std::chrono::milliseconds timeout = kStartupTimeout);

// Starts the prober as a detached task on the shared runtime. `app` must
// outlive it.
void spawn(platform::AppHandle& app, std::uint64_t epoch);

// One asynchronous TCP connection attempt to 127.0.0.1:port; a connection
// made is closed at once.
asio::awaitable<bool> try_connect(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace varnox::engine::readiness
