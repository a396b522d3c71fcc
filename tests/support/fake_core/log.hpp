#pragma once
// Plain log lines on stderr in the core's "LEVEL[secs] message" shape, an
// optional colour prefix (off with --disable-color), and a fan-out of every
// line to the control API's /logs streams.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace fake_core {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// The /logs type name of a level ("debug", "info", "warning", "error").
std::string_view level_type(Level level);
// Parses a /logs "level" query value; unknown values mean info.
Level parse_level(std::string_view text);

// Writes all of `text` to a file descriptor; errors are ignored.
void write_fd(int fd, std::string_view text);

class Logger {
 public:
  using Sink = std::function<void(Level, const std::string&)>;

  void set_color(bool color) { color_ = color; }
  void set_disabled(bool disabled) { disabled_ = disabled; }

  void log(Level level, const std::string& message);
  void info(const std::string& m) { log(Level::Info, m); }
  void warn(const std::string& m) { log(Level::Warn, m); }
  void error(const std::string& m) { log(Level::Error, m); }

  // A line on stdout, verbatim.
  void out(const std::string& line);

  std::uint64_t subscribe(Sink sink);
  void unsubscribe(std::uint64_t id);

 private:
  std::mutex write_mutex_;
  bool color_ = true;
  bool disabled_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::map<std::uint64_t, Sink> sinks_;  // used on the I/O thread only
  std::uint64_t next_id_ = 1;
};

}  // namespace fake_core
