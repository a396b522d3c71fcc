// The helper's sub-commands run through a recording stub pkexec.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/linux/dns_override.hpp"
#include "engine/linux/privileged.hpp"
#include "stub_tools.hpp"

namespace varnox::engine {
namespace {

using Calls = std::vector<std::string>;
// Expected as pkexec's first argument. The stub pkexec records its arguments without running them,
// so nothing has to be installed at this path.
const std::string kHelper = "/usr/lib/Varnox/varnox-tun-helper";

class Privileged : public testing::StubTools {
 protected:
  void SetUp() override {
    StubTools::SetUp();
    // The captured pair outlives a single test, so it is cleared before and after each one;
    // otherwise a leftover pair would make a later `on_process_terminated` issue a restore that
    // its test doesn't expect.
    set_dns_override(std::nullopt);
  }
  void TearDown() override {
    set_dns_override(std::nullopt);
    StubTools::TearDown();
  }
};

TEST_F(Privileged, StopTunWithPairPassesInterfaceAndEachServer) {
  ASSERT_TRUE(stop_tun_and_restore_dns(DnsPair{"eth0", "192.168.1.1 8.8.8.8"}));
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|stop-tun|eth0|192.168.1.1|8.8.8.8"}));
  EXPECT_NE(log_text().find("[dns] restore: setting [eth0] DNS back to 192.168.1.1 8.8.8.8"), std::string::npos);
}

TEST_F(Privileged, StopTunWithoutPairHasNoTail) {
  ASSERT_TRUE(stop_tun_and_restore_dns(std::nullopt));
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|stop-tun"}));
}

// Stopping is lenient where `restore_system_dns` and `restart_via_helper` are not: here a non-zero
// exit still returns success and leaves only a log line, while those two return an error. Only a
// pkexec that cannot be started makes the stop fail.
TEST_F(Privileged, StopTunNonZeroExitIsLoggedAndCountsAsSuccess) {
  set_output("pkexec", "", "Request dismissed", 126);
  ASSERT_TRUE(stop_tun_and_restore_dns(std::nullopt));
  EXPECT_NE(log_text().find("[stop] pkexec non-zero exit: Request dismissed"), std::string::npos);
}

TEST_F(Privileged, PkexecThatCannotStartFailsEachSubCommand) {
  // Deleting the stub alone would let the search go on to a real pkexec further along PATH, so
  // PATH is cut down to the stub directory too.
  remove_tool("pkexec", /*only_stubs_on_path=*/true);
  const std::string missing = "No such file or directory (os error 2)";
  auto stop = stop_tun_and_restore_dns(DnsPair{"eth0", "1.1.1.1"});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "pkexec stop failed: " + missing);
  auto restore = restore_system_dns("eth0", "1.1.1.1");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), "pkexec dns-restore failed: " + missing);
  auto reload = restart_via_helper();
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error(), "pkexec reload failed: " + missing);
}

TEST_F(Privileged, RestoreSystemDns) {
  ASSERT_TRUE(restore_system_dns("wlp2s0", "10.0.0.1 10.0.0.2"));
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|dns-restore|wlp2s0|10.0.0.1|10.0.0.2"}));

  // The error is built from standard error alone, so "ignored" must not show up in it. The byte
  // 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  set_output("pkexec", "ignored", "resolvectl: \xff failed", 1);
  auto failed = restore_system_dns("wlp2s0", "10.0.0.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "[dns] restore failed: resolvectl: \xEF\xBF\xBD failed");
}

TEST_F(Privileged, ReloadThroughHelper) {
  ASSERT_TRUE(restart_via_helper());
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|reload"}));
  EXPECT_NE(log_text().find("[reload] SIGHUP + flush-caches via helper"), std::string::npos);

  set_output("pkexec", "", "no core running", 3);
  auto failed = restart_via_helper();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "helper reload non-zero: no core running");
}

TEST_F(Privileged, ProcessTerminatedRestoresCapturedDnsOnce) {
  set_dns_override(DnsPair{"eth0", "192.168.1.1 8.8.8.8"});
  on_process_terminated(/*stopping=*/false);
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|dns-restore|eth0|192.168.1.1|8.8.8.8"}));
  // The restore takes the pair out of the shared slot, which is what makes the second report below
  // a no-op: the call log accumulates, so its size staying at 1 proves no further restore ran.
  EXPECT_EQ(take_dns_override(), std::nullopt);
  EXPECT_NE(log_text().find("[dns] TUN process terminated — restoring [eth0] DNS to 192.168.1.1 8.8.8.8"),
            std::string::npos);

  // A second exit report (or the stop arriving later) finds nothing to restore.
  on_process_terminated(/*stopping=*/true);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Privileged, ProcessTerminatedWithoutPair) {
  // An expected stop with nothing captured is silent, while an unexpected exit warns. The silent
  // case has to run first, because the log keeps growing and the warning would otherwise already
  // be in it.
  on_process_terminated(/*stopping=*/true);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log_text().find("no dns_override captured"), std::string::npos);

  on_process_terminated(/*stopping=*/false);
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(log_text().find("[dns] TUN terminated but no dns_override captured; DNS may need manual restore"),
            std::string::npos);
}

TEST_F(Privileged, ProcessTerminatedRestoreFailureIsOnlyLogged) {
  set_dns_override(DnsPair{"eth0", "1.1.1.1"});
  set_output("pkexec", "", "not authorized", 127);
  on_process_terminated(/*stopping=*/false);
  EXPECT_NE(log_text().find("[dns] fallback restore_system_dns failed: [dns] restore failed: not authorized"),
            std::string::npos);
  // The pair is used up even though the restore failed, so a later exit report will not try again.
  EXPECT_EQ(take_dns_override(), std::nullopt);
}

TEST_F(Privileged, StartCommandCarriesDnsTailOnlyWithGateway) {
  auto tun_config = write_file("tun.json", R"({"inbounds":[{"type":"tun","address":["fd00::1/126","172.19.0.1/30"]}]})");
  auto plain_config = write_file("plain.json", R"({"inbounds":[{"type":"mixed","tag":"mixed"}]})");
  const DnsPair pair{"eth0", "192.168.1.1 8.8.8.8"};

  auto full = create_privileged_command("/opt/v/sing-box", tun_config.string(), pair);
  EXPECT_EQ(full.program, "pkexec");
  EXPECT_EQ(full.args, (Calls{kHelper, "start-tun", "/opt/v/sing-box", tun_config.string(), "eth0", "172.19.0.1",
                              "192.168.1.1", "8.8.8.8"}));

  // With no tun inbound there is no gateway to pass, and the whole DNS tail is dropped, interface
  // and servers included. A missing pair, below, has the same effect.
  auto no_gateway = create_privileged_command("/opt/v/sing-box", plain_config.string(), pair);
  EXPECT_EQ(no_gateway.args, (Calls{kHelper, "start-tun", "/opt/v/sing-box", plain_config.string()}));

  auto no_pair = create_privileged_command("/opt/v/sing-box", tun_config.string(), std::nullopt);
  EXPECT_EQ(no_pair.args, (Calls{kHelper, "start-tun", "/opt/v/sing-box", tun_config.string()}));
}

TEST_F(Privileged, StartCommandSpawnsThroughTheServiceWithEvents) {
  auto config = write_file("tun.json", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})");
  set_output("pkexec", "core started\n", "", 0);
  auto command = create_privileged_command("/opt/v/sing-box", config.string(), DnsPair{"eth0", "1.1.1.1"});
  asio::io_context io;
  auto child = platform::spawn_child(command, io.get_executor());
  ASSERT_TRUE(child) << child.error();
  // Gathers events until `next()` yields an empty value. The lambda captures nothing and takes
  // `events` by value, so the coroutine's frame owns what it uses after the first suspension.
  auto collect = [](platform::CommandEvents events) -> asio::awaitable<std::vector<platform::CommandEvent>> {
    std::vector<platform::CommandEvent> all;
    while (auto event = co_await events.next()) all.push_back(std::move(*event));
    co_return all;
  };
  auto future = asio::co_spawn(io, collect(child->events), asio::use_future);
  io.run();
  auto events = future.get();
  // One event for the printed line, its newline removed, then the termination event as the last.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "core started");
  EXPECT_EQ(events[1].kind, platform::CommandEvent::Kind::Terminated);
  EXPECT_EQ(calls(), (Calls{"pkexec|" + kHelper + "|start-tun|/opt/v/sing-box|" + config.string() +
                            "|eth0|172.19.0.1|1.1.1.1"}));
}

TEST(SidecarPath, BesideTheRunningExecutable) {
  auto path = get_sidecar_path("sing-box");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sing-box").string());
}

// Without /proc/self/exe there is no executable directory, and the lookup
// fails with the system's reason; the start then reports "sidecar lookup
// failed: ..." instead of running a "sing-box" from the working directory.
TEST(SidecarPath, FailsWhenTheExecutablesDirectoryCannotBeRead) {
  // Both the private mount namespace and the mount over /proc need privileges, so other users
  // skip. The work happens in a forked child, which leaves this process's own /proc untouched, and
  // a pipe carries the outcome back.
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace of our own";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Making every mount private first keeps the new one from propagating out of the child's
    // namespace. The empty tmpfs then covers /proc, so /proc/self/exe no longer resolves.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("varnox-test", "/proc", "tmpfs", 0, nullptr) != 0) {
      out = "cannot hide /proc";
    } else {
      auto path = get_sidecar_path("sing-box");
      out = path ? "found " + *path : "error " + path.error();
    }
    // `_exit` ends the child without running exit handlers or the rest of the test program, which
    // belong to the parent.
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which arrives only when every write end is closed; that is why the
  // parent closes its own copy before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // If the child could not hide /proc, its message differs from this text and the test fails
  // instead of passing unnoticed.
  EXPECT_EQ(out, "error No such file or directory (os error 2)");
}

// The slot holds a single pair: a second set overwrites the first instead of queueing behind it,
// and taking the pair leaves the slot empty.
TEST(DnsOverride, SetReplacesAndTakeEmpties) {
  set_dns_override(DnsPair{"eth0", "1.1.1.1"});
  set_dns_override(DnsPair{"wlan0", "9.9.9.9"});
  EXPECT_EQ(take_dns_override(), (DnsPair{"wlan0", "9.9.9.9"}));
  EXPECT_EQ(take_dns_override(), std::nullopt);
}

}  // namespace
}  // namespace varnox::engine
