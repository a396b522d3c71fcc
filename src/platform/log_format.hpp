#pragma once
// The application log's line layout, shared by the standard-output and file
// outputs so both carry the same text:
//   [2026-01-31][23:59:07][INFO][target] message
// The record's target travels in the spdlog message's logger name.
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace varnox::log {

// Local broken-down time; UTC when the local offset cannot be determined.
std::tm local_time(std::chrono::system_clock::time_point time) noexcept;

// "2026-01-31_23-59-07": the date and time part of a rotated file's name.
std::string dated_suffix(std::chrono::system_clock::time_point time);

// The message with every control character written as an escape ("\n",
// "\r", "\x1b", "\u{2028}"), so that no logged value (an address from a deep
// link, a core's output) can start a line of its own and forge a record.
// Tabs stay; text without controls comes back unchanged.
std::string escape_controls(std::string_view message);

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace varnox::log
