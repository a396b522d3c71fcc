#pragma once
// A sandbox for engine tests: application directories, a stand-in pkexec
// that runs the real helper, stub network tools, keyfile gsettings, a log
// file to read, and a recorder of emitted events. One application handle
// serves the whole binary: monitors and probers keep a reference to it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/proxy_mode.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"
#include "process_harness.hpp"

namespace varnox::testing {

using nlohmann::json;
using namespace std::chrono_literals;

class EngineLifecycle : public ::testing::Test {
 protected:
  static platform::AppHandle& app();

  void SetUp() override;
  void TearDown() override;

  // config.json in the configuration directory: a mixed inbound on
  // mixed_port, the control API on 9191, "__test" knobs with a state file
  // named `core` (so each launched core reports under its own name).
  void write_config(const std::string& core, json knobs = json::object(), bool tun = false);

  // The commands, run to their answer from this thread.
  VoidResult start(engine::ProxyMode mode);
  void stop();
  Result<std::string> reload();

  std::string state_kind() const;
  std::uint64_t state_epoch() const;
  json state_json() const;
  bool wait_kind(const std::string& kind, std::chrono::milliseconds limit = 10s) const;

  // The stand-in core's self-report (pid, reloads, bound...).
  json core_state(const std::string& core) const;

  std::string log_text() const;
  std::size_t log_count(const std::string& needle) const;
  // The "[engine-state]"-free list of emitted events.
  std::vector<std::pair<std::string, json>> events() const;
  std::vector<json> payloads(const std::string& event) const;

  std::string gsettings(const std::string& schema, const std::string& key) const;
  std::string today_core_log() const;
  std::string read(const std::filesystem::path& path) const { return core_testing::read_file(path); }

  core_testing::TempDir root_;
  std::filesystem::path config_path_;
  std::filesystem::path log_dir_;
  std::uint16_t mixed_port_ = 0;

 private:
  void wait_for_monitors();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

}  // namespace varnox::testing
