#pragma once
// Recording stand-ins for pkexec, nmcli, resolvectl and ip in a fresh
// directory put first on PATH. Each call appends one line to calls.log: the
// tool's name and its arguments separated by "|". A tool prints
// <name>.stdout / <name>.stderr and exits with <name>.exit when those files
// exist in the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_setup.hpp"

namespace varnox::testing {

class StubTools : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("varnox-stub-tools-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* tool : {"pkexec", "nmcli", "resolvectl", "ip"}) install(tool);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("VARNOX_STUB_DIR", dir_.c_str(), 1);

    log::LogConfig config;
    config.directory = dir_ / "log";
    config.to_stdout = false;
    log::configure(config);
  }

  void TearDown() override {
    log::reset();
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("VARNOX_STUB_DIR");
    std::filesystem::remove_all(dir_);
  }

  // Makes a tool print or exit as given.
  void set_output(const std::string& tool, const std::string& stdout_text, const std::string& stderr_text = "",
                  int exit_code = 0) {
    std::ofstream(dir_ / (tool + ".stdout")) << stdout_text;
    std::ofstream(dir_ / (tool + ".stderr")) << stderr_text;
    std::ofstream(dir_ / (tool + ".exit")) << exit_code;
  }

  // Removes a stand-in; with `only_stubs_on_path` the real tool is hidden too.
  void remove_tool(const std::string& tool, bool only_stubs_on_path) {
    std::filesystem::remove(dir_ / "bin" / tool);
    if (only_stubs_on_path) ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream file(dir_ / "calls.log");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::string log_text() const {
    std::ifstream file(dir_ / "log" / std::string(log::kLogFileName));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void install(const char* tool) {
    auto path = dir_ / "bin" / tool;
    std::ofstream(path) << R"SH(#!/bin/sh
name=$(basename "$0")
{ printf '%s' "$name"; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$VARNOX_STUB_DIR/calls.log"
[ -f "$VARNOX_STUB_DIR/$name.stdout" ] && cat "$VARNOX_STUB_DIR/$name.stdout"
[ -f "$VARNOX_STUB_DIR/$name.stderr" ] && cat "$VARNOX_STUB_DIR/$name.stderr" >&2
[ -f "$VARNOX_STUB_DIR/$name.exit" ] && exit "$(cat "$VARNOX_STUB_DIR/$name.exit")"
exit 0
)SH";
    ::chmod(path.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

}  // namespace varnox::testing
