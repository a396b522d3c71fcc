#include "platform/log.hpp"

#include <cstdio>

namespace varnox::log {

// Placeholder sink until the application log is configured.
void write(Level level, std::string_view target, std::string_view message) noexcept {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stdout, "[%s][%.*s] %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

bool enabled(Level level, std::string_view) noexcept { return level >= Level::Info; }

}  // namespace varnox::log
