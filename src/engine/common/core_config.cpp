/*
 * Loads the core's configuration in two layers: the raw reader turns a file into bytes or an error
 * text, and the JSON reader builds on it and folds a failed read and a failed parse into the same
 * empty optional.
 */
#include "engine/common/core_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process.hpp"
#include "platform/json_depth.hpp"

namespace varnox::engine {

Result<std::string> read_core_config_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(platform::os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before a byte arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Err(platform::os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<nlohmann::json> read_core_config(const std::filesystem::path& path) {
  auto text = read_core_config_text(path);
  if (!text) return std::nullopt;
  auto config = platform::parse_json_bounded(*text);
  if (config.is_discarded()) return std::nullopt;
  return config;
}

}  // namespace varnox::engine
