// The helper under faults that a plain run never meets: a call that fails
// after DNS was pointed at the gateway, and another helper that runs in the
// window between two steps of a stop. A preloaded shim (fault_shim.c) makes
// the call fail or holds the helper at a lock.
#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

class HelperFaults : public HelperFixture {
 protected:
  std::vector<std::string> shim(const std::vector<std::string>& settings) const {
    std::vector<std::string> extra{"LD_PRELOAD=" + std::string(VARNOX_HELPER_FAULT_SHIM)};
    extra.insert(extra.end(), settings.begin(), settings.end());
    return extra;
  }
};

TEST_F(HelperFaults, StartTunThatFailsAfterPointingDnsPutsItBack) {
  // Which call of each kind comes after the DNS change: the DNS tool itself
  // takes one fork and two pipes.
  const std::pair<const char*, const char*> cases[] = {
      {"signalfd:1", "start-tun: signalfd: "}, {"pipe2:3", "start-tun: pipe: "}, {"fork:2", "start-tun: fork: "}};
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    fs::remove(tools / "calls.log");
    std::vector<std::string> args{"start-tun", core.string(), config_path.string()};
    args.insert(args.end(), kDnsTail.begin(), kDnsTail.end());
    auto r = helper(args, shim({std::string("VARNOX_TEST_FAIL=") + fault}));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\nresolvectl dns eth0 192.168.1.1 8.8.8.8\n");
    EXPECT_FALSE(fs::exists(runtime / "dns.record"));
    EXPECT_FALSE(fs::exists(runtime / "core.record"));
    EXPECT_FALSE(core_bound());
  }
}

// A stop-tun with no core of its own is held at its second lock while another
// user starts a TUN core: whatever it read before may not make it stop that
// core afterwards.
TEST_F(HelperFaults, StopTunNeverStopsACoreRecordedAfterItLooked) {
  const fs::path gate = root / "gate";
  make_dir(gate);
  auto stop = std::make_unique<Child>(
      command({"stop-tun"}),
      Child::Options{env(shim({"PKEXEC_UID=4242", "VARNOX_TEST_PAUSE_LOCK=2", "VARNOX_TEST_PAUSE_DIR=" + gate.string()})),
                     std::nullopt, false, root.path()});
  ASSERT_TRUE(eventually([&] { return fs::exists(gate / "paused"); })) << stop->err();

  auto tun = start_tun();  // the user nobody
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  write_file(gate / "go", "");
  auto status = stop->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(tun->wait(300ms).has_value()) << "another user's stop-tun ended the core: " << stop->err();
  EXPECT_TRUE(fs::exists(runtime / "core.record"));

  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0);
}

// Only the process the record names, and only while it is a core of the
// recorded user: a record that names anything else stops nothing.
TEST_F(HelperFaults, StopTunSignalsOnlyARecordedCoreOfTheRecordedUser) {
  Child bystander({"/bin/sleep", "30"}, Child::Options{{"PATH=/usr/bin:/bin"}, kNobody, false, root.path()});
  ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(bystander.pid()) + "/stat"); }));
  std::string stat = read_file("/proc/" + std::to_string(bystander.pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: the start time
  make_dir(runtime, 0700);
  write_file(runtime / "core.record",
             std::to_string(bystander.pid()) + " " + field + " 999999 1 " + std::to_string(kNobody) + "\n", 0600);

  auto r = helper({"stop-tun"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no TUN core was running"), std::string::npos) << r.err;
  EXPECT_FALSE(bystander.wait(300ms).has_value()) << "a process that is not a core was signalled";
}

}  // namespace
