/*
 * Appends formatted log records to one file and renames that file when it grows too large. open()
 * prepares the directory and the first descriptor; after that base_sink calls sink_it_ with its
 * mutex held, which also guards fd_ and size_. size_ is read from the file at each opening and
 * then counted up per write, so no stat is needed for each record. A descriptor of -1 means
 * closed, and the next record tries to open the file again.
 */
#include "platform/log_file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/log_format.hpp"
#include "platform/plugins/atomic_file.hpp"

namespace varnox::log {
namespace fs = std::filesystem;

void report_log_failure(std::string_view what) noexcept {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "Varnox log: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(fs::path directory, std::string file_name,
                                                                  std::uint64_t size_limit, Clock clock) {
  if (auto made = platform::create_private_directories(directory); !made)
    return Errf("cannot create log directory: {}", made.error());
  auto sink = std::make_shared<RotatingFileSink>(std::move(directory), std::move(file_name), size_limit,
                                                 clock ? std::move(clock) : Clock(std::chrono::system_clock::now));
  std::lock_guard lock(sink->mutex_);
  if (!sink->open_file()) return Errf("cannot open log file {}", sink->path());
  if (sink->size_ >= sink->size_limit_) sink->rotate();
  return sink;
}

RotatingFileSink::RotatingFileSink(fs::path directory, std::string file_name, std::uint64_t size_limit, Clock clock)
    : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineFormatter>()),
      directory_(std::move(directory)), file_name_(std::move(file_name)), size_limit_(size_limit),
      clock_(std::move(clock)) {}

RotatingFileSink::~RotatingFileSink() { close_file(); }

bool RotatingFileSink::open_file() {
  const fs::path file = path();
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    report_log_failure(fmt::format("cannot open {}: {}", file, std::strerror(errno)));
    return false;
  }
  struct stat info{};
  // An existing file is appended to, so its present length counts toward the limit. If fstat
  // fails, counting starts at 0.
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return true;
}

void RotatingFileSink::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path RotatingFileSink::free_backup_name(const fs::path& dated) const {
  // Normally "<dated>.bak"; when even that is taken (several rotations in
  // one second), a numbered name so that no rotated file is overwritten.
  fs::path backup = dated;
  backup += ".bak";
  std::error_code ec;
  for (int n = 1; fs::exists(backup, ec); ++n) {
    backup = dated;
    backup += fmt::format(".bak.{}", n);
  }
  return backup;
}

void RotatingFileSink::rotate() {
  close_file();
  const fs::path current = path();
  // "app.log" gives the stem "app", so the date goes before the extension; a name without ".log"
  // is used whole.
  const std::string stem = file_name_.ends_with(".log") ? file_name_.substr(0, file_name_.size() - 4) : file_name_;
  const fs::path dated = directory_ / fmt::format("{}_{}.log", stem, dated_suffix(clock_()));

  std::error_code ec;
  if (fs::exists(dated, ec)) {
    const fs::path backup = free_backup_name(dated);
    fs::rename(dated, backup, ec);
    if (ec) report_log_failure(fmt::format("cannot move {} to {}: {}", dated, backup, ec.message()));
  }
  // Skipped when the earlier dated file could not be moved aside, since rename would replace it
  // and lose its records.
  if (!ec) {
    fs::rename(current, dated, ec);
    if (ec) report_log_failure(fmt::format("cannot rotate {} to {}: {}", current, dated, ec.message()));
  }
  // After a failed rename the old file is reopened and keeps growing rather
  // than losing records; the next record tries the rotation again.
  open_file();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ < 0 && !open_file()) return;
  // Reaching the limit exactly is allowed: with a limit of 100, 80 + 20 stays and 90 + 20 rotates.
  // An empty file takes a line of any length, as rotating it would gain no room.
  if (size_ > 0 && size_ + line.size() > size_limit_) {
    rotate();
    if (fd_ < 0) return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop continues from the remainder. An
    // interrupted call is repeated with the same bytes.
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      report_log_failure(fmt::format("cannot write {}: {}", path(), std::strerror(errno)));
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    size_ += static_cast<std::uint64_t>(written);
  }
}

}  // namespace varnox::log
