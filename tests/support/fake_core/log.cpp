/*
 * Formats log lines, writes them to stderr and hands them to subscribed sinks. Logger::log() does
 * both in turn, and the disabled flag silences only the stderr half. All output goes through
 * write_fd(), with a mutex held while Logger writes so that its lines stay whole.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace fake_core {

std::string_view level_type(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    default: return "error";
  }
}

// "trace" folds into Debug, and "fatal" is not a known name here, so it gives Info.
Level parse_level(std::string_view text) {
  if (text == "debug" || text == "trace") return Level::Debug;
  if (text == "warning" || text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

// A write may take only part of the text, say 60 of 100 bytes, so the loop sends the rest. An
// interrupted call is retried; another error drops what remains.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {
const char* label(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    default: return "FATAL";
  }
}
const char* colour(Level level) {
  switch (level) {
    case Level::Debug: return "\x1b[37m";
    case Level::Info: return "\x1b[36m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}
}  // namespace

void Logger::log(Level level, const std::string& message) {
  // Fatal is printed even when logging is disabled, so the reason for an exit is still seen.
  if (!disabled_ || level == Level::Fatal) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    // Seconds since the logger was made, padded to four digits: 7 gives "INFO[0007] message".
    std::snprintf(stamp, sizeof stamp, "[%04lld] ", static_cast<long long>(secs));
    std::string line;
    if (color_) line += colour(level);
    line += label(level);
    if (color_) line += "\x1b[0m";
    line += stamp;
    line += message;
    line += '\n';
    std::lock_guard lock(write_mutex_);
    write_fd(2, line);
  }
  // Copy first: a sink may unsubscribe while being called.
  std::vector<Sink> sinks;
  // Sinks get lines of every level and must filter for themselves. The write lock is released by
  // now, so a sink may log.
  for (auto& [id, sink] : sinks_) sinks.push_back(sink);
  for (auto& sink : sinks) sink(level, message);
}

void Logger::out(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  write_fd(1, line + "\n");
}

// Ids count up and are not reused, so a late unsubscribe cannot remove another subscriber's sink.
std::uint64_t Logger::subscribe(Sink sink) {
  auto id = next_id_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void Logger::unsubscribe(std::uint64_t id) { sinks_.erase(id); }

}  // namespace fake_core
