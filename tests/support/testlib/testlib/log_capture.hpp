#pragma once
// Sends the application log to a file of a fresh temporary directory while
// the object lives; text() reads what was written so far. One at a time: a
// newer capture takes the log over, and the end of any capture puts the log
// back to its unconfigured state (standard output only).
//
// Header-only, so that only suites which link the platform's log include it.
#include <string>

#include "platform/log_setup.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::testlib {

class LogCapture {
 public:
  LogCapture() {
    log::LogConfig config;
    config.directory = dir_.path();
    config.to_stdout = false;
    log::configure(config);
  }
  ~LogCapture() { log::reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return TempDir::read(dir_ / std::string(log::kLogFileName)); }

 private:
  TempDir dir_{"varnox-log"};
};

}  // namespace varnox::testlib
