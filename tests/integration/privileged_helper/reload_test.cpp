// reload finds its target itself: the recorded TUN core, or else the cores
// that its caller started, of the caller's own uid. No other sing-box is
// ever signalled: not another user's, not one the caller did not start.
#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

class Reload : public HelperFixture {
 protected:
  struct Core {
    std::unique_ptr<Child> process;
    fs::path state;
    std::uint16_t api;
    int reloads() const {
      auto s = json::parse(read_file(state), nullptr, false);
      return s.is_object() ? s.value("reloads", -1) : -1;
    }
  };

  // A core of `uid` with a configuration and state of its own; with
  // `detached`, started through a shell, so that it is not our child.
  Core spawn_core(const std::string& name, uid_t uid, bool detached = false) {
    fs::path dir = root / name;
    make_dir(dir, 0755, uid);
    Core c{nullptr, dir / "state.json", free_port()};
    write_file(dir / "config.json", core_config(free_port(), c.api, c.state).dump());
    std::vector<std::string> argv{core.string(), "run", "-c", (dir / "config.json").string(), "--disable-color"};
    if (detached) argv = {"/bin/sh", "-c", "\"$@\" & wait", "sh", argv[0], argv[1], argv[2], argv[3], argv[4]};
    c.process = std::make_unique<Child>(argv, Child::Options{{}, uid, false, root.path()});
    return c;
  }
};

TEST_F(Reload, OutsideTunOnlyTheCallersOwnChildCoresAreSignalled) {
  auto own = spawn_core("own", kNobody);
  auto other_user = spawn_core("root-core", 0);
  auto not_ours = spawn_core("grandchild", kNobody, /*detached=*/true);
  ASSERT_TRUE(eventually([&] { return own.reloads() == 0 && other_user.reloads() == 0 && not_ours.reloads() == 0; }))
      << own.process->err() << other_user.process->err() << not_ours.process->err();

  auto r = helper({"reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return own.reloads() == 1; })) << own.process->err();
  EXPECT_NE(calls().find("resolvectl flush-caches\n"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(other_user.reloads(), 0) << "a core of another user was signalled";
  EXPECT_EQ(not_ours.reloads(), 0) << "a core the caller did not start was signalled";

  own.process->signal(SIGTERM);
  EXPECT_EQ(own.process->exit_code(), 0);
  r = helper({"reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("varnox-tun-helper: reload: no running sing-box core found"), std::string::npos) << r.err;
  EXPECT_EQ(other_user.reloads(), 0);
  EXPECT_EQ(not_ours.reloads(), 0);
  not_ours.process->signal(SIGTERM);
  ::kill(-not_ours.process->pid(), SIGTERM);
}

TEST_F(Reload, InTunModeOnlyTheRecordedCoreIsSignalled) {
  auto tun = start_tun();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  auto own = spawn_core("own", kNobody);
  ASSERT_TRUE(eventually([&] { return own.reloads() == 0; })) << own.process->err();

  auto r = helper({"reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return state().value("reloads", 0) == 1; })) << tun->err();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(own.reloads(), 0) << "a core outside the record was signalled";

  // Another user's TUN session is not theirs to reload.
  r = helper({"reload"}, {"PKEXEC_UID=4242"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(state()["reloads"], 1);

  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0);
}

}  // namespace
