#pragma once
// The updater's HTTP: one blocking GET with the caller's headers and an
// overall time-out, the body streamed to a callback. Runs on a blocking
// thread of the runtime, never on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace varnox::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct UpdaterGet {
  std::string url;
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;  // whole transfer
  // Connecting, and then every stretch of this length, must bring data at
  // kUpdaterMinimumSpeed at least: a server that stalls or trickles ends the
  // transfer instead of holding a thread.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Called once the status line and headers arrived (Content-Length if any).
  std::function<void(long status, std::optional<std::uint64_t> content_length)> on_head;
  // Each piece of the body; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_data;
};

// Bytes per second below which a transfer counts as stalled.
inline constexpr long kUpdaterMinimumSpeed = 1024;

// Fails with the transfer's error text; any status is a success here. An
// https address is followed only to https addresses.
Result<long> updater_get(const UpdaterGet& request);

// The whole body of a GET answered with 200, or an error naming the status.
// A body over `max_bytes` is an error, read no further.
Result<std::string> updater_fetch(const std::string& url, const HeaderList& headers,
                                  std::optional<std::chrono::milliseconds> timeout, std::uint64_t max_bytes);

}  // namespace varnox::platform
