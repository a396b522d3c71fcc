#pragma once
// An application handle with a fresh engine state cell, a hand-moved clock,
// every emitted event recorded, and the application log in a temp file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/state_machine.hpp"
#include "platform/app_handle.hpp"
#include "platform/log_setup.hpp"

namespace varnox::engine::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload's JSON text as the pages get it
};

class StateMachineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnox-sm-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    log_dir_ = pattern;
    log::LogConfig config;
    config.directory = log_dir_;
    config.to_stdout = false;
    config.clock = [this] { return now_; };
    log::configure(config);

    app_.manage(std::make_shared<EngineStateCell>([this] { return now_; }));
    app_.set_page_emitter([this](std::string_view name, const nlohmann::json& payload) -> VoidResult {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(name), payload, payload.dump()});
      if (!emit_error_.empty()) return Err(emit_error_);
      return {};
    });
    app_.set_page_text_emitter([this](std::string_view name, const std::string& text) -> VoidResult {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(text), text});
      if (!emit_error_.empty()) return Err(emit_error_);
      return {};
    });
  }
  void TearDown() override {
    log::reset();
    std::filesystem::remove_all(log_dir_);
  }

  std::vector<EmittedEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Lines of the application log written so far.
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_dir_ / "Varnox.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Drives the machine through `intents`, each of which must be accepted.
  void drive(const std::vector<Intent>& intents) {
    for (const auto& intent : intents) ASSERT_TRUE(transition(app_, intent).has_value()) << intent_text(intent);
  }

  static std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  platform::AppHandle app_;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31};
  std::string emit_error_;
  std::filesystem::path log_dir_;

 private:
  std::mutex events_mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace varnox::engine::testing
