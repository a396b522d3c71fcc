/*
 * Tests two status queries against real state rather than mocks. One reads the engine state cell
 * and stores the secret it is given in AppData; the other reads config.json from the configuration
 * directory and returns its bytes or an error text. The first test drives a single engine through
 * successive states, so its steps depend on their order. The others share a fixture that rebuilds
 * its directory per test and blocks on the coroutine until it answers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_data.hpp"
#include "core/status_commands.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

TEST(IsRunning, AnswersFromTheEngineStateAndAlwaysStoresTheSecret) {
  platform::AppHandle app;
  auto app_data = std::make_shared<core::AppData>();
  app.manage(app_data);
  app.manage(std::make_shared<engine::EngineStateCell>());

  struct Step {
    std::optional<engine::Intent> intent;
    std::string kind;
    bool running;
  };
  // Each row starts from the state the row above left, so rows cannot be reordered. Only "running"
  // answers true; "starting" and "stopping" do not.
  const std::vector<Step> steps = {
      {std::nullopt, "idle", false},
      {engine::IntentStart{"mixed"}, "starting", false},
      {engine::IntentMarkRunning{}, "running", true},
      {engine::IntentStop{}, "stopping", false},
      {engine::IntentFail{"boom"}, "failed", false},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.kind);
    if (step.intent) {
      ASSERT_TRUE(engine::transition(app, *step.intent));
    }
    ASSERT_EQ(engine::snapshot(app).kind(), step.kind);
    // A new secret per step, "secret-0" to "secret-4", shows it is replaced even when the answer
    // is false.
    const std::string secret = "secret-" + std::to_string(n++);
    EXPECT_EQ(is_running(app, secret), step.running);
    EXPECT_EQ(app_data->clash_secret(), secret);
  }
}

class ReadEffectiveConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varnox-effective-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform::AppPaths paths;
    paths.config_dir = dir_;
    app_.set_paths(paths);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<std::string> run() { return platform::Runtime::get().block_on(read_effective_config(app_)); }
  // The temporary stream closes at the end of the statement, so the bytes are on file before run()
  // reads them.
  void write(const std::string& bytes) { std::ofstream(dir_ / "config.json", std::ios::binary) << bytes; }

  std::filesystem::path dir_;
  platform::AppHandle app_;
};

TEST_F(ReadEffectiveConfig, AnswersTheFileUnchanged) {
  // Mixed LF and CRLF, non-ASCII text and trailing blank lines would expose trimming, newline
  // conversion or re-serialising.
  const std::string text = "{\n  \"log\": {\"level\": \"info\"},\n  \"tag\": \"节点\"\r\n}\n\n";
  write(text);
  EXPECT_EQ(run(), text);
  write("");
  EXPECT_EQ(run(), "");
}

TEST_F(ReadEffectiveConfig, ReportsTheSystemsErrorWithItsNumber) {
  EXPECT_EQ(run(), Result<std::string>(Err("No such file or directory (os error 2)")));
  std::filesystem::create_directory(dir_ / "config.json");
  EXPECT_EQ(run(), Result<std::string>(Err("Is a directory (os error 21)")));
}

TEST_F(ReadEffectiveConfig, RejectsTextThatIsNotUtf8) {
  write("{\"a\": \"\xFF\"}");
  EXPECT_EQ(run(), Result<std::string>(Err("stream did not contain valid UTF-8")));
}

TEST_F(ReadEffectiveConfig, FailsWithoutAConfigurationDirectory) {
  app_.set_paths(platform::AppPaths{});
  EXPECT_EQ(run(), Result<std::string>(Err("unknown path")));
}

}  // namespace
}  // namespace varnox::core
