// Start and readiness: the answer, the state moves, the desktop proxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/process_manager.hpp"
#include "platform/log_setup.hpp"
#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(EngineLifecycle, ManualProxyStartAnswersAfterThePauseAndRunsOnceTheControlPortAnswers) {
  write_config("core-a");
  const auto called = Clock::now();
  auto answer = start(ProxyMode::ManualProxy);
  const double answered_after = seconds_since(called);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_GE(answered_after, 1.0);
  ASSERT_TRUE(wait_kind("running")) << log_text();

  // idle -> starting (epoch 1) -> running (epoch 2), published in order.
  auto states = payloads("engine-state");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0]["kind"], "starting");
  EXPECT_EQ(states[0]["mode"], "mixed");
  EXPECT_EQ(states[0]["epoch"], 1);
  EXPECT_EQ(states[1]["kind"], "running");
  EXPECT_EQ(states[1]["epoch"], 2);

  auto record = core::pm_snapshot();
  EXPECT_EQ(record.mode, ProxyMode::ManualProxy);
  ASSERT_TRUE(record.pid.has_value());
  EXPECT_EQ(*record.pid, core_state("core-a")["pid"].get<std::uint32_t>());
  auto argv = core_state("core-a")["argv"];
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[1], "run");
  EXPECT_EQ(argv[3], config_path_.string());
  EXPECT_EQ(argv[4], "--disable-color");

  const std::string log = log_text();
  EXPECT_NE(log.find("[start] action="), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[start\\] action=\\d+ mode=ManualProxy state=idle pm_child_pid=None "
                                                "pm_child_alive=None pm_mode=None :" +
                                                std::to_string(mixed_port_) + "_listener=false :9191_listener=false")))
      << log;
  EXPECT_NE(log.find("spawn returned, handing off to readiness prober (pm_child_pid=Some("), std::string::npos);
  EXPECT_NE(log.find("[readiness] probe succeeded, transitioning to Running"), std::string::npos);
  EXPECT_NE(log.find("[sing-box] monitor attached pid=" + std::to_string(*record.pid) + " mode=ManualProxy"),
            std::string::npos);
  // The port lines are only the entry line when nothing listened.
  EXPECT_EQ(log.find("already has a listener on entry"), std::string::npos);
  // The core's output is in today's core log file.
  EXPECT_TRUE(core_testing::eventually([&] { return today_core_log().find("sing-box started") != std::string::npos; }));
  EXPECT_NE(today_core_log().find("clash-api: restful api listening at 127.0.0.1:9191"), std::string::npos);

  // A start while the desktop proxy is untouched leaves gsettings alone.
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
}

TEST_F(EngineLifecycle, ReadinessFollowsTheCoresBindTime) {
  write_config("core-late", {{"bind_delay_ms", 3000}});
  const auto launched = Clock::now();
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  EXPECT_EQ(state_kind(), "starting");
  ASSERT_TRUE(wait_kind("running", 8s)) << log_text();
  const double after = seconds_since(launched);
  // Bound at 3 s; the prober looks every 200 ms plus one attempt.
  EXPECT_GE(after, 3.0);
  EXPECT_LT(after, 4.3);  // one probe interval and time-out, plus slack for a loaded machine
}

TEST_F(EngineLifecycle, CoreThatNeverBindsFailsWithStartupTimeoutAfterTwentySeconds) {
  write_config("core-mute", {{"never_bind", true}});
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  const auto prober_began = Clock::now();
  EXPECT_FALSE(wait_kind("failed", 19s)) << "failed before the 20 s deadline";
  ASSERT_TRUE(wait_kind("failed", 3s)) << log_text();
  EXPECT_GE(seconds_since(prober_began), 20.0);
  EXPECT_EQ(state_json()["reason"], "startup timeout");
  EXPECT_NE(log_text().find("[readiness] startup timeout after 20s"), std::string::npos);
  // The core still runs and stays recorded; a stop takes it away.
  EXPECT_TRUE(core::pm_snapshot().alive.value_or(false));
  stop();
  EXPECT_EQ(state_kind(), "failed");
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
}

TEST_F(EngineLifecycle, SystemProxyStartPointsTheDesktopAtTheMixedPortAndStopClearsIt) {
  write_config("core-sys");
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  for (const std::string scheme : {"socks", "https", "http"}) {
    EXPECT_EQ(gsettings("org.gnome.system.proxy." + scheme, "host"), "'127.0.0.1'") << scheme;
    EXPECT_EQ(gsettings("org.gnome.system.proxy." + scheme, "port"), std::to_string(mixed_port_)) << scheme;
  }
  ASSERT_TRUE(wait_kind("running")) << log_text();
  stop();
  EXPECT_EQ(state_kind(), "idle");
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
}

TEST_F(EngineLifecycle, SystemProxyStartWhoseDesktopToolFailsEndsFailedWithNothingRecorded) {
  write_config("core-notool");
  // The core is found beside the executable; gsettings cannot be found at all.
  setenv("PATH", (root_ / "tools-none").c_str(), 1);
  auto answer = start(ProxyMode::SystemProxy);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("No such file or directory"), std::string::npos) << answer.error();
  EXPECT_EQ(state_kind(), "failed");
  EXPECT_EQ(state_json()["reason"], answer.error());
  auto record = core::pm_snapshot();
  EXPECT_FALSE(record.pid.has_value());
  EXPECT_FALSE(record.mode.has_value());
  EXPECT_NE(log_text().find("PlatformEngine::start failed: " + answer.error()), std::string::npos);
  // The platform stop ended the launched core.
  EXPECT_TRUE(core_testing::eventually([&] { return !core_testing::listening(9191); }));
}

// A gsettings whose first call waits until the core's exit has reached its
// monitor (and a little longer), so that the core's end falls inside the
// start's desktop-proxy step every time. Then either the real tool takes
// over (`then_fail` false; the stub comes first on PATH), or the stub, alone
// on PATH, removes itself, so that the desktop tool cannot be found from the
// next call on.
void hold_desktop_tool_until_the_core_ended(const std::filesystem::path& root, bool then_fail) {
  const auto log = root / "applog" / std::string(log::kLogFileName);
  const auto dir = root / (then_fail ? "tools-held" : "bin");
  std::filesystem::create_directories(dir);
  const char* real = std::filesystem::exists("/usr/bin/gsettings") ? "/usr/bin/gsettings" : "/bin/gsettings";
  const std::string go_on = then_fail ? "rm -f \"$0\"\nexit 1" : std::string("exec ") + real + " \"$@\"";
  core_testing::write_file(dir / "gsettings",
                           "#!/bin/sh\n"
                           "PATH=/usr/bin:/bin\n"
                           "if mkdir '" + (root / "gsettings-held").string() + "' 2>/dev/null; then\n"
                           "  i=0\n"
                           "  while [ $i -lt 200 ] && ! grep -q 'terminated runtime=' '" + log.string() + "'; do\n"
                           "    sleep 0.05; i=$((i+1))\n"
                           "  done\n"
                           "  sleep 0.3\n"
                           "fi\n" + go_on + "\n",
                           0755);
  if (then_fail) setenv("PATH", dir.c_str(), 1);
}

// The core ends cleanly while the start still sets the desktop proxy, which
// then fails: the start's undo must leave the state failed with its own
// error, not idle because the monitor took the exit (code 0) first.
TEST_F(EngineLifecycle, ACoreThatEndsCleanlyDuringAFailingLaunchLeavesTheStartsFailure) {
  write_config("core-quits", {{"crash_after_ms", 0}, {"exit_code", 0}});
  hold_desktop_tool_until_the_core_ended(root_.path(), true);
  auto answer = start(ProxyMode::SystemProxy);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("No such file or directory"), std::string::npos) << answer.error();
  EXPECT_EQ(state_kind(), "failed") << log_text();
  EXPECT_EQ(state_json()["reason"], answer.error());
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  // The monitor still finishes the exit, once the start is done with it.
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=none engine_state=failed") == 1; }))
      << log_text();
  EXPECT_NE(log_text().find("its start is still launching; cleanup waits until the launch is settled"),
            std::string::npos);
  EXPECT_EQ(state_json()["reason"], answer.error());
  EXPECT_EQ(payloads("status-changed").size(), 1u);
}

// The core fails while the start still sets the desktop proxy, which then
// succeeds: the exit's clean-up must come after it, so the desktop proxy is
// not left pointing at a dead core and the record holds no dead child.
TEST_F(EngineLifecycle, ACoreThatFailsDuringTheLaunchIsCleanedUpAfterTheDesktopProxyWasSet) {
  write_config("core-crashes", {{"crash_after_ms", 0}, {"exit_code", 1}});
  hold_desktop_tool_until_the_core_ended(root_.path(), false);
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  ASSERT_TRUE(wait_kind("failed")) << log_text();
  EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=1)");
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("Cleaning up resources after process termination") == 1; }))
      << log_text();
  EXPECT_TRUE(core_testing::eventually([&] { return !core::pm_snapshot().mode.has_value(); })) << log_text();
  EXPECT_TRUE(core_testing::eventually([&] { return gsettings("org.gnome.system.proxy", "mode") == "'none'"; }))
      << gsettings("org.gnome.system.proxy", "mode");
}

// A stop that comes while the start is still pointing the desktop proxy at
// the core: the stop ends the core and unsets the desktop proxy, and the set
// that was under way must not leave the desktop on the dead port. The stub
// gsettings holds the start's first call until the stop has begun; the
// stop's clear then waits for that set instead of interleaving with it.
TEST_F(EngineLifecycle, AStopDuringTheDesktopProxyStepLeavesTheDesktopProxyUnset) {
  write_config("core-stopped");
  const auto held = root_ / "gsettings-held";
  const auto log = root_ / "applog" / std::string(log::kLogFileName);
  const char* real = std::filesystem::exists("/usr/bin/gsettings") ? "/usr/bin/gsettings" : "/bin/gsettings";
  core_testing::write_file(root_ / "bin" / "gsettings",
                           "#!/bin/sh\n"
                           "PATH=/usr/bin:/bin\n"
                           "if mkdir '" + held.string() + "' 2>/dev/null; then\n"
                           "  i=0\n"
                           "  while [ $i -lt 200 ] && ! grep -q 'stop\\] action=' '" + log.string() + "'; do sleep 0.05; i=$((i+1)); done\n"
                           "  sleep 0.3\n"
                           "fi\n"
                           "exec " + real + " \"$@\"\n",
                           0755);
  VoidResult answer;
  std::thread starting([&] { answer = start(ProxyMode::SystemProxy); });
  ASSERT_TRUE(core_testing::eventually([&] { return std::filesystem::exists(held); })) << log_text();
  stop();
  starting.join();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(state_kind(), "idle") << log_text();
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'") << log_text();
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  EXPECT_TRUE(core_testing::eventually([&] { return !core_testing::listening(9191); })) << log_text();
}

TEST_F(EngineLifecycle, SecondStartWhileRunningReplacesTheCoreAndKeepsItsRecordAndDesktopProxy) {
  write_config("core-first");
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  ASSERT_TRUE(wait_kind("running")) << log_text();
  const std::uint64_t first_epoch = state_epoch();
  const int first_pid = core_state("core-first")["pid"];

  write_config("core-second");
  ASSERT_TRUE(start(ProxyMode::SystemProxy)) << log_text();
  ASSERT_TRUE(wait_kind("running")) << log_text();
  EXPECT_GT(state_epoch(), first_epoch + 1);
  const int second_pid = core_state("core-second")["pid"];
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first core still runs";

  const std::string log = log_text();
  EXPECT_NE(log.find(":" + std::to_string(mixed_port_) + " already has a listener on entry"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("killed listener pids \\[" + std::to_string(first_pid) + "\\] on :" +
                                                std::to_string(mixed_port_))))
      << log;
  // The old state left "running" before the new start: forced to idle by the
  // start, or failed by the first core's monitor if that came first.
  auto states = payloads("engine-state");
  std::size_t second_starting = 0;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i]["kind"] == "starting") second_starting = i;
  ASSERT_GE(second_starting, 1u);
  const auto& before = states[second_starting - 1];
  EXPECT_TRUE(before["kind"] == "idle" || before["reason"] == "sing-box exited unexpectedly (code=-1)") << before;

  // The first core's monitor has finished, and skipped its clean-up.
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=") >= 1; })) << log_text();
  EXPECT_NE(log_text().find("[monitor] guard: stale epoch captured=1 current="), std::string::npos) << log_text();
  auto record = core::pm_snapshot();
  EXPECT_EQ(record.pid, static_cast<std::uint32_t>(second_pid));
  EXPECT_EQ(record.mode, ProxyMode::SystemProxy);
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(state_kind(), "running");
}

// A listener on the control port that no process owns as far as `fuser` can
// tell: the port clean-up cannot free it and the start gives up. The first
// look at that port waits until the log shows `held_until` (at most 10 s), so
// that what the test awaits happens while the start is still under way.
class UnnamedControlPortListener {
 public:
  UnnamedControlPortListener(const std::filesystem::path& root, const std::string& held_until) {
    const auto bin = root / "bin";
    const auto log = root / "applog" / std::string(log::kLogFileName);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9191);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 64) == 0;
    const char* real = std::filesystem::exists("/usr/bin/fuser") ? "/usr/bin/fuser" : "/bin/fuser";
    core_testing::write_file(bin / "fuser",
                             "#!/bin/sh\n"
                             "if [ \"$1\" = 9191/tcp ]; then\n"
                             "  if mkdir '" + (root / "fuser-held").string() + "' 2>/dev/null; then\n"
                             "    i=0\n"
                             "    while [ $i -lt 200 ] && ! /bin/grep -qF '" + held_until + "' '" + log.string() + "'; do\n"
                             "      sleep 0.05; i=$((i+1))\n"
                             "    done\n"
                             "  fi\n"
                             "  exit 1\n"
                             "fi\n"
                             "exec " + real + " \"$@\"\n",
                             0755);
  }
  ~UnnamedControlPortListener() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(EngineLifecycle, AStartThatGivesUpAfterItsPortCleanUpKilledTheCoreLeavesNothingOfThatCoreBehind) {
  // The first core's own control API is elsewhere, so the readiness probe
  // reaches the listener opened once the start has cleared its ports, and the
  // core keeps only the mixed port.
  write_config("core-first");
  json config = json::parse(read(config_path_));
  config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(core_testing::free_port());
  core_testing::write_file(config_path_, config.dump());
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  // The first core's exit reaches its monitor while the second start still
  // looks at the control port, however the machine's load orders them.
  UnnamedControlPortListener control(root_.path(), "a newer start is under way; cleanup waits");
  ASSERT_TRUE(control.bound());
  ASSERT_TRUE(wait_kind("running")) << log_text();
  const int first_pid = core_state("core-first")["pid"];
  ASSERT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");

  // The second start kills the first core on the mixed port, then cannot
  // free the control port and gives up without launching anything.
  const auto answer = start(ProxyMode::SystemProxy);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("PORT_OCCUPIED_CANNOT_START:9191:", 0), 0u) << answer.error();
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first core still runs";

  // The first core's exit waited for that start and is handled now: no
  // running state over a dead core, no record of it, no desktop proxy to it.
  ASSERT_TRUE(wait_kind("failed")) << log_text();
  EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=-1)");
  EXPECT_NE(log_text().find("a newer start is under way; cleanup waits"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("[monitor] should_cleanup=true is_stopping=false mode=SystemProxy"), std::string::npos);
  EXPECT_EQ(log_text().find("guard: stale epoch"), std::string::npos);
  const auto record = core::pm_snapshot();
  EXPECT_FALSE(record.pid.has_value());
  EXPECT_FALSE(record.mode.has_value());
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(payloads("status-changed").size(), 1u);
}

TEST_F(EngineLifecycle, FailedStateMovesStraightToStarting) {
  write_config("core-retry", {{"never_bind", true}});
  // Fail the first launch at once: no core executable can run this config path.
  const auto good_config = config_path_;
  config_path_ = root_ / "missing.json";
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  ASSERT_TRUE(wait_kind("failed", 5s)) << log_text();
  EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=1)");
  config_path_ = good_config;
  write_config("core-retry2");
  ASSERT_TRUE(start(ProxyMode::ManualProxy));
  EXPECT_EQ(log_text().find("forcing MarkIdle"), std::string::npos);
  ASSERT_TRUE(wait_kind("running")) << log_text();
}

}  // namespace
}  // namespace varnox::testing
