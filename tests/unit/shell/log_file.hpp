#pragma once
// Sends the application log to a file of a temporary directory for one test.
#include <string>

#include "platform/log_setup.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::testing {

class LogFile {
 public:
  LogFile() {
    log::LogConfig config;
    config.directory = dir_.path();
    config.to_stdout = false;
    log::configure(config);
  }
  ~LogFile() { log::reset(); }
  std::string text() const { return testlib::TempDir::read(dir_ / "Varnox.log"); }

 private:
  testlib::TempDir dir_;
};

}  // namespace varnox::testing
