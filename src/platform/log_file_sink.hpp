#pragma once
// The application log file: one record per write, flushed at once, rotated
// to a dated name when the next record would push it past the size limit.
// Rotated files are never deleted here (housekeeping happens at setup).
// Every failure is reported on standard error and logging carries on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/result.hpp"

namespace varnox::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the directory (with its parents) and opens `file_name` in it for
  // appending; a file already at or above the limit is rotated first. Fails
  // when the directory or the file cannot be made.
  static Result<std::shared_ptr<RotatingFileSink>> open(std::filesystem::path directory, std::string file_name,
                                                        std::uint64_t size_limit, Clock clock);

  ~RotatingFileSink() override;

  // Private to open(); public only for make_shared.
  RotatingFileSink(std::filesystem::path directory, std::string file_name, std::uint64_t size_limit, Clock clock);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::filesystem::path path() const { return directory_ / file_name_; }
  // Opens the current file; on failure reports it and returns false.
  bool open_file();
  void close_file() noexcept;
  // Gives the current file its dated name and starts a new one.
  void rotate();
  std::filesystem::path free_backup_name(const std::filesystem::path& dated) const;

  std::filesystem::path directory_;
  std::string file_name_;
  std::uint64_t size_limit_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Reports a failure of the log itself on standard error.
void report_log_failure(std::string_view what) noexcept;

}  // namespace varnox::log
