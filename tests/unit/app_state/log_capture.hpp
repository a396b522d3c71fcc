#pragma once
// Sends the application log to a file in a fresh directory for the lifetime
// of the object; text() reads what was written so far.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log_setup.hpp"

namespace varnox::testing {

class LogCapture {
 public:
  LogCapture() : dir_(std::filesystem::temp_directory_path() / ("varnox-log-capture-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    log::LogConfig config;
    config.directory = dir_;
    config.to_stdout = false;
    log::configure(config);
  }
  ~LogCapture() {
    log::reset();
    std::filesystem::remove_all(dir_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream file(dir_ / std::string(log::kLogFileName));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace varnox::testing
