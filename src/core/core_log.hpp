#pragma once
// The core's daily log files in the application log directory: one
// "sing-box-<local date>.log" per start, appended to; older files are deleted
// after a week or gzip-compressed when they grew large. Also the pruning of
// the application log's dated predecessors ("Varnox_*.log").
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::core {

inline constexpr std::chrono::seconds kLogMaxAge{604800};      // 7 days
inline constexpr std::uintmax_t kCompressThreshold = 10485760;  // 10 MiB
inline constexpr std::size_t kCompressChunk = 8192;
inline constexpr int kGzipLevel = 6;

// "sing-box-2024-05-01.log" for the local date of `now`.
std::string core_log_date(std::chrono::system_clock::time_point now);
std::string core_log_file_name(std::string_view date);

// An open core log file (O_APPEND). Lines collect in a buffer of ours and
// reach the kernel when it fills, on flush() and on destruction; the writer
// flushes whenever it has nothing more at hand, so what the core wrote is in
// the file even if the core (or we) crash right after.
class CoreLogFile {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Opens for appending, creating it with 0666 before the umask.
  static Result<CoreLogFile> open(const std::filesystem::path& path);
  CoreLogFile(CoreLogFile&& other) noexcept;
  CoreLogFile& operator=(CoreLogFile&& other) noexcept;
  ~CoreLogFile();

  // Queues `text` followed by one "\n"; failures are ignored.
  void write_line(std::string_view text) noexcept;
  // Hands every queued line to the kernel, in order.
  void flush() noexcept;

 private:
  explicit CoreLogFile(int fd);
  int fd_ = -1;
  std::string buffer_;
};

// How a directory walk reads its next entry: readdir, or a stand-in in tests.
using DirectoryReader = dirent* (*)(DIR*);

// Deletes "sing-box-*.log" and "sing-box-*.log.gz" files last modified before
// now - 7 days, and compresses "sing-box-*.log" files of other days that are
// larger than 10 MiB into "<name>.gz". Problems skip the file (an entry that
// cannot be read included) silently.
void rotate_core_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                      std::string_view today, DirectoryReader read = ::readdir);

// gzip (level 6, 8192-byte reads, no name/comment/extra, mtime 0) of `source`
// into `target` (created or truncated).
VoidResult gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes "Varnox_*.log" files older than 7 days from `dir`; "Varnox.log"
// (the live log) never matches; an entry that cannot be read is skipped.
void cleanup_old_varnox_logs_in(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                                DirectoryReader read = ::readdir);

// The same in the application log directory; called once at start-up.
void cleanup_old_varnox_logs(const platform::AppHandle& app);

}  // namespace varnox::core
