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
  // Called once the status line and headers arrived (Content-Length if any).
  std::function<void(long status, std::optional<std::uint64_t> content_length)> on_head;
  // Each piece of the body; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_data;
};

// Fails with the transfer's error text; any status is a success here.
Result<long> updater_get(const UpdaterGet& request);

// The whole body of a GET answered with 200, or an error naming the status.
Result<std::string> updater_fetch(const std::string& url, const HeaderList& headers,
                                  std::optional<std::chrono::milliseconds> timeout);

}  // namespace varnox::platform
