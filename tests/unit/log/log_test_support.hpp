#pragma once
// A temporary log directory, a clock the test moves by hand, and helpers to
// read what the log wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log_setup.hpp"

namespace varnox::log::testing {

using namespace std::chrono;

// 2026-01-31 23:59:07 UTC.
inline system_clock::time_point sample_time() {
  return sys_days{year{2026} / January / 31} + hours{23} + minutes{59} + seconds{7};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnox-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "nested" / "logs";
  }
  void TearDown() override {
    reset();
    std::filesystem::remove_all(root_);
  }

  // The application's settings with the test's directory and clock.
  LogConfig config(std::uint64_t size_limit = kLogSizeLimit) {
    LogConfig config;
    config.directory = dir_;
    config.size_limit = size_limit;
    config.clock = [this] { return now_; };
    return config;
  }

  std::string log_file() const { return read_file(dir_ / "Varnox.log"); }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  system_clock::time_point now_ = sample_time();
};

}  // namespace varnox::log::testing
