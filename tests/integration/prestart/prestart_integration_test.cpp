/*
 * Checks how a port is freed before a start: a probe tells whether it is occupied, fuser names the
 * processes on it, these are killed, and the port is then awaited until a deadline. The tests call
 * prestart_check, kill_orphans and engine::ensure_port_available against real listener processes
 * on the fixture's port. Where fuser must misbehave, a script placed first on PATH replaces it;
 * where a kill must be refused, a kill function acting as nobody is passed in. A test that has
 * already waited for its listener must empty listeners_, or TearDown would signal that process id
 * again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/linux/port_cleanup.hpp"
#include "commands/prestart.hpp"
#include "port_support.hpp"
#include "platform/app_handle.hpp"
#include "testlib/http_server.hpp"

namespace varnox::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PortCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; remove_all clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("varnox-prestart-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "config");
    platform::AppPaths paths;
    paths.config_dir = dir_ / "config";
    app_.set_paths(paths);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    port_ = testlib::unused_port();
  }

  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const auto& listener : listeners_) {
      // The check matters: kill with process id 0 would signal the test's own process group.
      if (listener.nobody_pid > 0) ::kill(listener.nobody_pid, SIGKILL);
      ::kill(listener.pid, SIGKILL);
      ::waitpid(listener.pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts a listener on port_ and leaves its end to TearDown. A failed start is not recorded,
  // because kill with -1 would reach every process the test may signal. The EXPECT does not stop
  // the caller, so tests assert the pid themselves.
  testlib::ListenerProcess listen(bool share_with_nobody = false) {
    auto listener = testlib::start_listener(port_, share_with_nobody);
    EXPECT_GT(listener.pid, 0) << "listener did not start on port " << port_;
    if (listener.pid > 0) listeners_.push_back(listener);
    return listener;
  }

  // A stand-in fuser first on PATH: records its arguments, prints `output`.
  void stub_fuser(const std::string& output) {
    const auto script = dir_ / "bin" / "fuser";
    // `output` is pasted in as shell code, so it can also act, not just print. The calls file
    // comes into being with the first call, so its absence proves that fuser was not run.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << calls_file().string() << "'\n" << output << "\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  fs::path calls_file() const { return dir_ / "fuser.calls"; }

  // Waits for a listener that was SIGKILLed and says whether that killed it.
  static bool died_of_sigkill(pid_t pid) {
    // Blocks until the process ends and also reaps it, after which the system may give the id to
    // another process.
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  fs::path dir_;
  std::string saved_path_;
  platform::AppHandle app_;
  std::uint16_t port_ = 0;
  // The listeners that TearDown still has to kill and reap.
  std::vector<testlib::ListenerProcess> listeners_;
};

TEST_F(PortCleanup, AFreePortIsReportedWithoutAskingFuser) {
  stub_fuser("");
  EXPECT_EQ(prestart_check(app_, port_).to_json().dump(), R"({"port_occupied":false,"orphan_pids":[]})");
  EXPECT_EQ(kill_orphans(app_, port_).to_json().dump(),
            R"({"success":true,"killed_pids":[],"port_released":true,"message":"no orphans found"})");
  const auto cleanup = engine::ensure_port_available(port_);
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(cleanup->killed.empty());
  EXPECT_TRUE(cleanup->port_released);
  // The probe alone settles a free port; none of the three calls above got as far as fuser.
  EXPECT_FALSE(fs::exists(calls_file()));
}

TEST_F(PortCleanup, AListenerIsFoundByFuserAndKilled) {
  const auto listener = listen();
  ASSERT_GT(listener.pid, 0);
  const auto pid = static_cast<std::uint32_t>(listener.pid);

  const auto check = prestart_check(app_, port_);
  EXPECT_TRUE(check.port_occupied);
  EXPECT_EQ(check.orphan_pids, std::vector<std::uint32_t>{pid});

  const auto reply = kill_orphans(app_, port_);
  // Doubled braces are fmt's escape for single ones. For pid 4242 the message reads "killed
  // [4242], port released".
  EXPECT_EQ(reply.to_json().dump(), fmt::format(R"({{"success":true,"killed_pids":[{0}],"port_released":true,)"
                                                R"("message":"killed [{0}], port released"}})",
                                                pid));
  EXPECT_TRUE(died_of_sigkill(listener.pid));
  // The listener was reaped just above, so TearDown must not signal its id.
  listeners_.clear();
  EXPECT_FALSE(engine::port_in_use(port_));
}

TEST_F(PortCleanup, WithoutAPortTheMixedInboundOfTheConfigurationIsChecked) {
  // The port stands only in the configuration file; the check below gets nullopt and has to read
  // it from there.
  std::ofstream(dir_ / "config" / "config.json")
      << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":)" << port_ << "}]}";
  const auto listener = listen();
  ASSERT_GT(listener.pid, 0);
  const auto check = prestart_check(app_, std::nullopt);
  EXPECT_TRUE(check.port_occupied);
  EXPECT_EQ(check.orphan_pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(listener.pid)});
}

// A listener that ends between the probe and fuser (a core closing on a
// stop's SIGTERM): fuser names nobody, yet the port is free, which is what
// the clean-up is for.
TEST_F(PortCleanup, AListenerThatEndsWhileFuserLooksLeavesThePortFree) {
  const auto listener = listen();
  ASSERT_GT(listener.pid, 0);
  // Ends it and waits until it is a zombie (its sockets closed), naming nobody.
  stub_fuser(fmt::format("kill -9 {0}; i=0\n"
                         "while ! grep -q '^State:.*Z' /proc/{0}/status && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done",
                         listener.pid));
  // The probe finds the port taken, the stub then ends the listener and names nobody, and only
  // another look at the port can tell that it is free. The killed list stays empty because the
  // signal came from the stub. The stub waits about five seconds at most (500 steps of 0.01 s).
  const auto cleanup = engine::ensure_port_available(port_);
  ASSERT_TRUE(cleanup) << engine::to_string(cleanup.error());
  EXPECT_TRUE(cleanup->killed.empty());
  EXPECT_TRUE(cleanup->port_released);
  EXPECT_TRUE(died_of_sigkill(listener.pid));
  listeners_.clear();
}

TEST_F(PortCleanup, AListenerThatFuserCannotNameFailsAtOnce) {
  // Only the port label is printed, and to stderr, so standard output holds no process id.
  stub_fuser(fmt::format("echo '{}/tcp:' >&2", port_));
  const auto listener = listen();
  ASSERT_GT(listener.pid, 0);

  EXPECT_EQ(prestart_check(app_, port_).to_json().dump(), R"({"port_occupied":true,"orphan_pids":[]})");
  const auto started = Clock::now();
  const auto reply = kill_orphans(app_, port_);
  // With no process to kill there is nothing to wait for, so the failure must come before the
  // release deadline.
  EXPECT_LT(Clock::now() - started, engine::kPortReleaseDeadline);  // no wait for the port
  EXPECT_EQ(reply.to_json().dump(),
            fmt::format(R"({{"success":false,"killed_pids":[],"port_released":false,"message":"PORT_OCCUPIED_CANNOT_)"
                        R"(START:{0}: port is occupied and Varnox could not stop the process"}})",
                        port_));

  const auto cleanup = engine::ensure_port_available(port_);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(engine::to_string(cleanup.error()), fmt::format("port {} is occupied but no killable listener PID was found", port_));
  // Signal 0 delivers nothing and only tests that the process exists and may be signalled.
  EXPECT_EQ(::kill(listener.pid, 0), 0);  // nothing was signalled

  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);  // fuser cannot even start
  // A fuser that cannot be started gives an empty list, the same result as one that names nobody.
  EXPECT_TRUE(engine::find_pids_on_port(port_).empty());
}

TEST_F(PortCleanup, AListenerThatMayNotBeSignalledEndsStillOccupied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto listener = listen();
  ASSERT_GT(listener.pid, 0);
  const auto pid = static_cast<std::uint32_t>(listener.pid);

  const auto started = Clock::now();
  // The tests run as root here, so the default kill would succeed. The replacement drops to nobody
  // first, and its refusal becomes the text in errors.
  const auto cleanup = engine::ensure_port_available(port_, testing::kill_as_nobody);
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(engine::to_string(cleanup.error()),
            fmt::format(R"(port {0} is still occupied after cleanup; pids=[{1}], killed=[], )"
                        R"x(errors=["pid {1}: Operation not permitted (os error 1)"])x",
                        port_, pid));
  // A refused kill does not cut the wait short: the port is watched for the full deadline. The two
  // seconds of slack below allow for the probing and a slow machine.
  EXPECT_GE(waited, engine::kPortReleaseDeadline);
  EXPECT_LT(waited, engine::kPortReleaseDeadline + std::chrono::seconds(2));
  EXPECT_TRUE(engine::port_in_use(port_));
}

TEST_F(PortCleanup, KillOrphansReportsTheSignalledIdsWhenThePortStaysTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // One socket held by a root process and by its child running as nobody:
  // acting as nobody, the child can be killed, the root process cannot.
  const auto listener = listen(/*share_with_nobody=*/true);
  ASSERT_GT(listener.pid, 0);
  ASSERT_GT(listener.nobody_pid, 0);
  const auto check = prestart_check(app_, port_);
  // fuser must name both holders of the socket, or the partial kill below would not be tested.
  ASSERT_EQ(check.orphan_pids.size(), 2u);

  const auto reply = kill_orphans(app_, port_, testing::kill_as_nobody);
  // The child's id is reported as killed although the call fails: the root process keeps its own
  // descriptor of the shared socket, so the port stays taken.
  EXPECT_EQ(reply.to_json().dump(),
            fmt::format(R"({{"success":false,"killed_pids":[{1}],"port_released":false,"message":"PORT_OCCUPIED_)"
                        R"(CANNOT_START:{0}: port is occupied and Varnox could not stop the process"}})",
                        port_, listener.nobody_pid));
  EXPECT_TRUE(engine::port_in_use(port_));
}

}  // namespace
}  // namespace varnox::commands
