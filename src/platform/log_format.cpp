#include "platform/log_format.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace varnox::log {
namespace {

std::string_view level_name(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

}  // namespace

std::tm local_time(std::chrono::system_clock::time_point time) noexcept {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) gmtime_r(&seconds, &tm);
  return tm;
}

std::string dated_suffix(std::chrono::system_clock::time_point time) {
  const std::tm tm = local_time(time);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::tm tm = local_time(msg.time);
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::string_view text(msg.payload.data(), msg.payload.size());
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(msg.level), target, text);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

}  // namespace varnox::log
