// get_engine_state and clear_engine_error as the interface calls them.
#include "core/engine_commands.hpp"
#include "state_machine_fixture.hpp"

namespace varnox::engine::testing {
namespace {

using EngineCommandsTest = StateMachineFixture;

TEST_F(EngineCommandsTest, GetEngineStateAnswersTheOrderedObject) {
  EXPECT_EQ(core::get_engine_state(app_).dump(), R"({"kind":"idle","epoch":0})");
  // Two accepted transitions give epoch 2, and "at" is the fixture's clock, 2026-01-31 00:00:00
  // UTC.
  drive({IntentStart{"tun"}, IntentFail{"core exited"}});
  EXPECT_EQ(core::get_engine_state(app_).dump(),
            R"({"kind":"failed","reason":"core exited","at":1769817600,"epoch":2})");
}

TEST_F(EngineCommandsTest, ClearEngineErrorTouchesOnlyAFailedState) {
  struct Case {
    std::string_view kind;
    std::vector<Intent> path;
  } cases[] = {
      {"idle", {}},
      {"starting", {IntentStart{"tun"}}},
      {"running", {IntentStart{"tun"}, IntentMarkRunning{}}},
      {"stopping", {IntentStart{"tun"}, IntentMarkRunning{}, IntentStop{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case starts from a new cell at epoch 0. The recorded events and the log run on through
    // the cases, so their sizes are compared before and after instead of with fixed numbers.
    app_.manage(std::make_shared<EngineStateCell>([this] { return now_; }));
    drive(c.path);
    const auto before = snapshot(app_).to_json();
    const auto events_before = events().size();
    const auto lines_before = log_lines().size();
    core::clear_engine_error(app_);
    EXPECT_EQ(snapshot(app_).to_json(), before);
    EXPECT_EQ(events().size(), events_before);
    // A refused transition writes a Warn line. An unchanged log therefore shows that the command
    // does not even send its intent unless the engine has failed.
    EXPECT_EQ(log_lines().size(), lines_before);
  }
}

TEST_F(EngineCommandsTest, ClearEngineErrorReturnsAFailedEngineToIdle) {
  drive({IntentStart{"mixed"}, IntentFail{"startup timeout"}});
  const auto events_before = events().size();
  core::clear_engine_error(app_);
  // Start takes epoch 1, Fail 2 and the clearing 3: it is an ordinary transition that uses up an
  // epoch and emits one event.
  EXPECT_EQ(core::get_engine_state(app_).dump(), R"({"kind":"idle","epoch":3})");
  const auto emitted = events();
  ASSERT_EQ(emitted.size(), events_before + 1);
  EXPECT_EQ(emitted.back().name, "engine-state");
  EXPECT_EQ(emitted.back().payload, nlohmann::json::parse(R"({"kind":"idle","epoch":3})"));
}

}  // namespace
}  // namespace varnox::engine::testing
