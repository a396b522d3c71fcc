/*
 * Turns log records into single text lines and supplies the time text used in rotated file names.
 * LineFormatter puts time, level, target and message in one line but does not escape the message
 * itself; escape_controls has to run on it beforehand, or a line break inside would look like a
 * new record. Both time formats go through local_time, so file names and records agree on the
 * zone.
 */
#include "platform/log_format.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace varnox::log {
namespace {

std::string_view level_name(spdlog::level::level_enum level) noexcept {
  // Critical shares ERROR, and whatever is not listed falls to TRACE.
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

// The length of the line-breaking or control sequence at `i`, 0 when none.
std::size_t control_length(std::string_view text, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
  // C1 controls (NEL among them) are C2 80..9F; U+2028 and U+2029 break
  // lines in some viewers: E2 80 A8/A9.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

// Copies unchanged stretches in one piece: `copied` marks the end of what is already in `out`.
// Tabs and other UTF-8 text pass through.
std::string escape_controls(std::string_view message) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < message.size();) {
    const std::size_t n = control_length(message, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(message.size() + 16);
    out.append(message.substr(copied, i - copied));
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else if (n == 2) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[i + 1]));
    } else {
      out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
    }
    i += n;
    copied = i;
  }
  // Each escape moves `copied` past at least one byte, so 0 means nothing was found.
  if (copied == 0) return std::string(message);
  out.append(message.substr(copied));
  return out;
}

std::tm local_time(std::chrono::system_clock::time_point time) noexcept {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // If the local zone cannot be applied, UTC is used rather than an empty time.
  if (localtime_r(&seconds, &tm) == nullptr) gmtime_r(&seconds, &tm);
  return tm;
}

std::string dated_suffix(std::chrono::system_clock::time_point time) {
  const std::tm tm = local_time(time);
  // Years count from 1900 and months from 0 in std::tm. Zero padding makes the names sort by time,
  // and dashes replace the colons.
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
