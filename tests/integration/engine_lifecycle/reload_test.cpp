// Reload through the helper, in every mode.
#include <regex>
#include <thread>

#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;

// Works on text already in hand, so several checks can share one reading of the log, and files
// other than the log can be counted too.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(EngineLifecycle, ReloadWithoutARecordedModeIsRejected) {
  write_config("core-never-started");
  auto answer = reload();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No running process found");
  EXPECT_NE(log_text().find("rejected: no running process"), std::string::npos);
  EXPECT_NE(log_text().find(":" + std::to_string(mixed_port_) + " NOT listening on entry"), std::string::npos);
  // An empty helper log shows that the reload was refused before anything was run with privileges.
  EXPECT_EQ(read(root_ / "pkexec.log"), "");
}

TEST_F(EngineLifecycle, ReloadRunsTheHelperInEveryChildProcessMode) {
  int n = 0;
  for (auto mode : {ProxyMode::ManualProxy, ProxyMode::SystemProxy}) {
    SCOPED_TRACE(std::string(engine::to_string(mode)));
    // A new name for each pass keeps the first core's state file, with its reload count of 1, from
    // being taken for the second core's.
    const std::string core = "core-reload-" + std::to_string(n++);
    write_config(core);
    ASSERT_TRUE(start(mode));
    ASSERT_TRUE(wait_kind("running")) << log_text();
    // Taken before the reload to show that reloading makes no state transition: the epoch has to
    // be the same afterwards.
    const auto epoch = state_epoch();
    auto answer = reload();
    ASSERT_TRUE(answer) << answer.error() << "\n" << log_text();
    EXPECT_EQ(*answer, "Configuration reloaded successfully");
    // The core counts the signal in its own time, so its report can lag behind the answer and is
    // polled.
    EXPECT_TRUE(core_testing::eventually([&] { return core_state(core).value("reloads", 0) == 1; })) << log_text();
    EXPECT_EQ(state_epoch(), epoch);
    EXPECT_NE(log_text().find("[reload] SIGHUP + flush-caches via helper"), std::string::npos);
    if (mode == ProxyMode::SystemProxy) {
      EXPECT_NE(log_text().find(":" + std::to_string(mixed_port_) + " listener up 500ms after SIGHUP"),
                std::string::npos)
          << log_text();
      EXPECT_NE(log_text().find("system proxy re-applied"), std::string::npos);
      EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    }
    stop();
  }
  // One helper call for each of the two modes; the path is matched as well, so the helper must be
  // run from its installed location.
  EXPECT_EQ(count_of(read(root_ / "pkexec.log"), "/usr/lib/Varnox/varnox-tun-helper reload\n"), 2u);
}

TEST_F(EngineLifecycle, TwoReloadsEightHundredMillisecondsApartWarnBackToBack) {
  write_config("core-twice");
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  ASSERT_TRUE(wait_kind("running")) << log_text();
  // A reload from an earlier test must not count as the previous one.
  std::this_thread::sleep_for(2100ms);
  using Clock = std::chrono::steady_clock;
  // Suppose the first call runs from 0 to 300 ms and the second from 800 to 1150 ms. The reported
  // gap must then lie between 500 and 1150 ms, with 1 ms allowed on each side because durations
  // are cut to whole milliseconds. If the first call takes longer than 800 ms, the sleep returns
  // at once and the bounds still hold.
  const auto first_called = Clock::now();
  ASSERT_TRUE(reload());
  const auto first_returned = Clock::now();
  std::this_thread::sleep_until(first_called + 800ms);
  const auto second_called = Clock::now();
  ASSERT_TRUE(reload());
  const auto second_returned = Clock::now();
  const std::string log = log_text();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex("back-to-back: only (\\d+)ms since last reload — frontend is "
                                                       "not serializing")))
      << log;
  // Each reload notes its time somewhere inside its call, so the gap it
  // reports lies between the calls' inner and outer gaps, however slowly a
  // loaded machine runs either call.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(std::stoi(match[1]), ms(second_called - first_returned) - 1);
  EXPECT_LE(std::stoi(match[1]), ms(second_returned - first_called) + 1);
  // Only the second reload may warn; a second match would mean that the first one saw a recent
  // predecessor.
  EXPECT_EQ(count_of(log, "back-to-back"), 1u);
  EXPECT_EQ(count_of(read(root_ / "pkexec.log"), "reload\n"), 2u);
}

}  // namespace
}  // namespace varnox::testing
