// TunProxy through the real helper (run as root by the stand-in pkexec):
// DNS captured before the start, handed to the helper, restored at the stop
// or after the core's own exit.
#include <chrono>

#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "platform/runtime.hpp"
#include "engine/linux/dns_override.hpp"
#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;

std::string core_beside_us() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sing-box").string(); }

TEST_F(EngineLifecycle, TunStartAndStopGoThroughTheHelperWithDnsCapturedAndRestored) {
  write_config("core-tun", json::object(), /*tun=*/true);
  const auto called = std::chrono::steady_clock::now();
  auto answer = start(ProxyMode::TunProxy);
  ASSERT_TRUE(answer) << answer.error() << "\n" << log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - called, 1500ms);
  ASSERT_TRUE(wait_kind("running")) << log_text() << read(root_ / "pkexec.log");
  EXPECT_EQ(state_json()["mode"], "tun");

  EXPECT_NE(log_text().find("[dns] captured original DNS for [eth0]: 192.168.1.1 8.8.8.8"), std::string::npos);
  EXPECT_NE(read(root_ / "pkexec.log")
                .find("/usr/lib/Varnox/varnox-tun-helper start-tun " + core_beside_us() + " " + config_path_.string() +
                      " eth0 172.19.0.1 192.168.1.1 8.8.8.8\n"),
            std::string::npos)
      << read(root_ / "pkexec.log");
  EXPECT_EQ(core_state("core-tun")["euid"], 0);
  EXPECT_NE(read(root_ / "tools" / "calls.log").find("resolvectl dns eth0 172.19.0.1\n"), std::string::npos);
  // The recorded process is the pkexec run of the helper, not the core.
  auto record = core::pm_snapshot();
  EXPECT_EQ(record.mode, ProxyMode::TunProxy);
  EXPECT_NE(record.pid, core_state("core-tun")["pid"].get<std::uint32_t>());
  EXPECT_NE(log_text().find("[sing-box] spawned pid=" + std::to_string(*record.pid) + " (pkexec) mode=TunProxy"),
            std::string::npos);

  auto reloaded = platform::Runtime::get().block_on(core::reload_config(app()));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_TRUE(core_testing::eventually([&] { return core_state("core-tun").value("reloads", 0) == 1; }));

  stop();
  EXPECT_EQ(state_kind(), "idle");
  EXPECT_NE(read(root_ / "pkexec.log").find("/usr/lib/Varnox/varnox-tun-helper stop-tun eth0 192.168.1.1 8.8.8.8\n"),
            std::string::npos);
  EXPECT_NE(read(root_ / "tools" / "calls.log").find("resolvectl dns eth0 192.168.1.1 8.8.8.8\n"), std::string::npos);
  EXPECT_EQ(engine::take_dns_override(), std::nullopt);
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  EXPECT_TRUE(core_testing::eventually([] { return !core_testing::listening(9191); }));
  // The monitor found the pair already taken by the stop: no second restore.
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("[monitor] intent=") == 1; })) << log_text();
  EXPECT_EQ(read(root_ / "pkexec.log").find("dns-restore"), std::string::npos);
}

// A hung TUN core is ended by the helper's stop-tun too: SIGKILL after its
// grace, before the stop answers, with DNS put back.
TEST_F(EngineLifecycle, TunStopKillsATunCoreThatIgnoresSigterm) {
  write_config("core-tun-stubborn", {{"ignore_sigterm", true}}, /*tun=*/true);
  ASSERT_TRUE(start(ProxyMode::TunProxy)) << log_text();
  ASSERT_TRUE(wait_kind("running")) << log_text() << read(root_ / "pkexec.log");
  const int pid = core_state("core-tun-stubborn")["pid"];
  stop();
  EXPECT_EQ(state_kind(), "idle");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe")) << "the TUN core outlived the stop";
  EXPECT_FALSE(core_testing::listening(9191));
  EXPECT_FALSE(core_testing::listening(mixed_port_));
  EXPECT_NE(read(root_ / "tools" / "calls.log").find("resolvectl dns eth0 192.168.1.1 8.8.8.8\n"), std::string::npos);
}

TEST_F(EngineLifecycle, TunCoreThatDiesRestoresDnsThroughTheMonitor) {
  write_config("core-tun-crash", {{"crash_after_ms", 3000}, {"exit_code", 1}}, /*tun=*/true);
  ASSERT_TRUE(start(ProxyMode::TunProxy));
  ASSERT_TRUE(wait_kind("running")) << log_text();
  ASSERT_TRUE(wait_kind("failed")) << log_text();
  EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=1)");
  ASSERT_TRUE(core_testing::eventually(
      [&] { return read(root_ / "pkexec.log").find("dns-restore eth0 192.168.1.1 8.8.8.8\n") != std::string::npos; }))
      << read(root_ / "pkexec.log") << log_text();
  EXPECT_NE(log_text().find("[dns] TUN process terminated — restoring [eth0] DNS to 192.168.1.1 8.8.8.8"),
            std::string::npos);
  EXPECT_EQ(engine::take_dns_override(), std::nullopt);
}

}  // namespace
}  // namespace varnox::testing
