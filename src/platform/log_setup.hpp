#pragma once
// The application log's configuration: which records pass and where they go.
// Until configure() runs, records at info level and above are written to
// standard output only, so early start-up and tests still see them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnox::log {

inline constexpr std::uint64_t kLogSizeLimit = 52428800;  // 50 MiB
inline constexpr std::string_view kLogFileName = "Varnox.log";
// Targets whose records reach the log: the backend's own modules and the
// deep-link plugin. Everything else (framework, other plugins, libraries) is
// dropped.
inline constexpr std::string_view kBackendTargetPrefix = "quorlet_sing_box_lib";
inline constexpr std::string_view kDeepLinkTargetPrefix = "varnox_platform::deep_link";

// Byte-wise, case-sensitive prefix test against the two prefixes above.
bool log_target_filter(std::string_view target) noexcept;

struct LogConfig {
  // Directory of the log file; empty: no file output.
  std::filesystem::path directory;
  std::string file_name = std::string(kLogFileName);
  std::uint64_t size_limit = kLogSizeLimit;
  std::function<bool(std::string_view target)> filter = log_target_filter;
  bool to_stdout = true;
  // Time source for record stamps and rotated names; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Replaces the current outputs. A log directory or file that cannot be made
// is reported on standard error and the log runs without its file.
void configure(const LogConfig& config);

// Back to the unconfigured state (standard output only). For tests.
void reset() noexcept;

}  // namespace varnox::log
