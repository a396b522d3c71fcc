// Stop, the monitor's state moves on a core's exit, and the shutdown clean-up.
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;

// A stop with no start before it changes no state: the epoch stays 0 and no engine-state event
// goes out. The interface still gets one null status-changed, so a caller waiting for that event
// is answered either way.
TEST_F(EngineLifecycle, StopWithNothingRecordedOnlyProbesAndEmitsNull) {
  write_config("core-never-started");
  stop();
  EXPECT_EQ(state_json(), json({{"kind", "idle"}, {"epoch", 0}}));
  EXPECT_TRUE(payloads("engine-state").empty());
  EXPECT_EQ(payloads("status-changed"), std::vector<json>{nullptr});
  // The action number may be any digits, but the port must be this fixture's own mixed port.
  EXPECT_TRUE(std::regex_search(log_text(), std::regex("\\[stop\\] action=\\d+ returned, :" + std::to_string(mixed_port_) +
                                                       " released\\n")))
      << log_text();
  EXPECT_NE(log_text().find("state=idle pm_child_pid=None pm_child_alive=None pm_mode=None is_stopping_before=false"),
            std::string::npos);
}

TEST_F(EngineLifecycle, StopWhileStartingGoesIdleAndTheProberExitsWithoutAnotherMove) {
  // The 6000 ms bind delay keeps the core short of readiness, so the stop at 2 s falls inside the
  // starting state.
  write_config("core-slow", {{"bind_delay_ms", 6000}});
  const auto called = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  // The wait is counted from before start(), so the time start() itself takes is part of the two
  // seconds.
  std::this_thread::sleep_until(called + 2s);
  ASSERT_EQ(state_kind(), "starting");
  stop();
  EXPECT_EQ(state_kind(), "idle");
  // The epoch and the event count are taken after the stop. Comparing both later catches a late
  // move even if it ended in idle again, which a check of the kind alone would miss.
  const auto epoch = state_epoch();
  const auto published = payloads("engine-state").size();
  // Long enough for the prober's next look and the core's exit.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(state_epoch(), epoch);
  EXPECT_EQ(payloads("engine-state").size(), published);
  EXPECT_EQ(log_text().find("[readiness] probe succeeded"), std::string::npos);
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  EXPECT_FALSE(core::pm_snapshot().pid.has_value());
}

// A hung core that ignores SIGTERM must not keep serving after the stop
// while the state says idle: after a grace it gets SIGKILL, and the stop
// returns with the port released.
TEST_F(EngineLifecycle, ACoreIgnoringSigtermIsKilledAfterAGraceAndTheStopLeavesNothingServing) {
  // Both modes run against one fixture, so the second round also shows that a forced kill leaves
  // nothing behind that blocks a new start.
  for (const auto mode : {ProxyMode::ManualProxy, ProxyMode::SystemProxy}) {
    SCOPED_TRACE(std::string(mode == ProxyMode::ManualProxy ? "ManualProxy" : "SystemProxy"));
    const std::string name = std::string("core-stubborn-") + (mode == ProxyMode::ManualProxy ? "manual" : "system");
    write_config(name, {{"ignore_sigterm", true}});
    ASSERT_TRUE(start(mode));
    ASSERT_TRUE(wait_kind("running")) << log_text();
    const int pid = core_state(name)["pid"];
    // Events from before the stop are counted here so that the checks below can leave them out.
    const std::size_t status_events = payloads("status-changed").size();
    stop();
    EXPECT_EQ(state_kind(), "idle");
    // The pid in the searched text ties the line to this round's core and not to the one killed in
    // the other mode.
    EXPECT_NE(log_text().find("[stop] PID " + std::to_string(pid) + " still there 1500ms after SIGTERM; sending SIGKILL"),
              std::string::npos)
        << log_text();
    // Gone before the stop answered: nothing serves on our ports.
    EXPECT_NE(::kill(pid, 0), 0);
    // These checks do not poll: the ports must already be free when stop() returns.
    EXPECT_FALSE(core_testing::listening(mixed_port_));
    EXPECT_FALSE(core_testing::listening(9191));
    EXPECT_EQ(log_text().find("STILL LISTENING"), std::string::npos) << log_text();
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
    // The core's end and the stop's own null, in whichever order.
    ASSERT_TRUE(core_testing::eventually([&] { return payloads("status-changed").size() == status_events + 2; }))
        << log_text();
    const auto published = payloads("status-changed");
    // Drops the events from before the stop. The offset is in range because the size was just seen
    // to be status_events + 2, and both iterators come from the one vector held in `published`.
    const std::vector<json> these(published.begin() + static_cast<std::ptrdiff_t>(status_events), published.end());
    // A process ended by a signal has no exit code, so SIGKILL shows as a null code with signal 9.
    EXPECT_NE(std::find(these.begin(), these.end(), json({{"code", nullptr}, {"signal", 9}})), these.end());
    EXPECT_NE(std::find(these.begin(), these.end(), json(nullptr)), these.end());
    EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  }
}

// Each case lets the core reach running before it ends. A non-zero code or a signal leads to
// failed with a reason, and code 0 leads to idle. In the reason text a death by signal is written
// as code=-1, while the event carries a null code and the signal number.
TEST_F(EngineLifecycle, CoreExitWhileRunningMovesTheStateByItsExitCode) {
  struct Case {
    json knobs;
    std::string kind;
    std::string reason;
    json payload;
  } cases[] = {
      {{{"crash_after_ms", 2500}, {"exit_code", 1}}, "failed", "sing-box exited unexpectedly (code=1)",
       {{"code", 1}, {"signal", nullptr}}},
      {{{"crash_after_ms", 2500}, {"crash_signal", 9}}, "failed", "sing-box exited unexpectedly (code=-1)",
       {{"code", nullptr}, {"signal", 9}}},
      {{{"crash_after_ms", 2500}, {"exit_code", 0}}, "idle", "", {{"code", 0}, {"signal", nullptr}}},
  };
  // The counter gives each case a core name of its own, from core-crash-0 to core-crash-2.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    write_config("core-crash-" + std::to_string(n++), c.knobs);
    ASSERT_TRUE(start(ProxyMode::ManualProxy));
    ASSERT_TRUE(wait_kind("running")) << log_text();
    ASSERT_TRUE(wait_kind(c.kind)) << log_text();
    // An empty reason marks the clean exit, where no reason is compared.
    if (!c.reason.empty()) {
      EXPECT_EQ(state_json()["reason"], c.reason);
    }
    // The event is polled for because the state can be seen to move before the event has arrived.
    ASSERT_TRUE(core_testing::eventually([&] { return !payloads("status-changed").empty(); }));
    EXPECT_EQ(payloads("status-changed").back(), c.payload);
    // The monitor of the current start cleaned the record.
    EXPECT_TRUE(core_testing::eventually([] { return !core::pm_snapshot().mode.has_value(); }));
  }
  EXPECT_NE(log_text().find("[monitor] intent=Fail reason=unexpected_exit engine_state=running code=1"),
            std::string::npos);
  EXPECT_NE(log_text().find("[monitor] intent=MarkIdle reason=clean_exit engine_state=running code=0"),
            std::string::npos);
}

TEST_F(EngineLifecycle, ShutdownCleanUpClearsTheDesktopProxyOnlyForARecordedSystemProxy) {
  write_config("core-shutdown");
  // The desktop setting is checked right after start() returns, without waiting for running.
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  ASSERT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  core::cleanup_on_shutdown();
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_NE(log_text().find("System proxy unset during shutdown"), std::string::npos);
  // It stops nothing.
  EXPECT_TRUE(core::pm_snapshot().alive.value_or(false));
  // The stop clears the recorded mode, so the second clean-up finds None and takes the skipping
  // branch.
  stop();
  core::cleanup_on_shutdown();
  EXPECT_NE(log_text().find("Skipping system proxy cleanup on shutdown; engine mode None did not set it"),
            std::string::npos);
}

}  // namespace
}  // namespace varnox::testing
