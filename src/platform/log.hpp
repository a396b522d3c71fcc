#pragma once
// The one logging facade. Every record carries a target (the module path of
// the code that logged, e.g. "quorlet_sing_box_lib::core::monitor"); the
// application log's filter and sinks decide where it goes (log_setup.hpp).
#include <string_view>
#include <fmt/format.h>

namespace varnox::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Writes one record. Safe from any thread; never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// True when a record of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target) noexcept;

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varnox::log
