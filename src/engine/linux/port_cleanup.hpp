#pragma once
// Finding and removing whatever listens on a local TCP port: a probe by
// connecting, `fuser` to name the listeners, SIGKILL to remove them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/result.hpp"

namespace varnox::engine {

inline constexpr std::chrono::milliseconds kPortProbeTimeout{100};
// How long a clean-up waits for the port after the signals, and how often it
// looks in the meantime.
inline constexpr std::chrono::milliseconds kPortReleaseDeadline{3000};
inline constexpr std::chrono::milliseconds kPortReleasePollInterval{200};

// True when a TCP connection to 127.0.0.1:port succeeds within 100 ms.
bool port_in_use(std::uint16_t port);

// The process ids in fuser's output: standard output, a line feed, then
// standard error, split at white space; every piece of decimal digits (one
// leading "+" allowed) that fits 32 bits, in order, duplicates kept.
std::vector<std::uint32_t> parse_fuser_output(std::string_view stdout_text, std::string_view stderr_text);

// Runs `fuser <port>/tcp`; empty when it cannot be started.
std::vector<std::uint32_t> find_pids_on_port(std::uint16_t port);

// Sends SIGKILL; the error is the system's text. Ids that are no single
// process (0, or beyond the pid range, which kill() would take as a group or
// as "every process") are refused with "Invalid argument".
VoidResult send_sigkill(std::uint32_t pid);
using KillFn = std::function<VoidResult(std::uint32_t pid)>;

struct PortCleanupResult {
  std::vector<std::uint32_t> killed;
  bool port_released = true;
};

struct NoListener {
  std::uint16_t port = 0;
};
struct StillOccupied {
  std::vector<std::uint32_t> pids;
  std::vector<std::uint32_t> killed;
  std::vector<std::string> errors;
  std::uint16_t port = 0;
};
using PortCleanupError = std::variant<NoListener, StillOccupied>;

std::string to_string(const PortCleanupError& error);
std::uint16_t error_port(const PortCleanupError& error);

// Frees the port: nothing to do when it is free; otherwise SIGKILL to every
// listener fuser names, then up to 3 s of probes every 200 ms, blocking the
// calling thread.
tl::expected<PortCleanupResult, PortCleanupError> ensure_port_available(std::uint16_t port,
                                                                        const KillFn& kill = send_sigkill);

}  // namespace varnox::engine
