// start-tun, stop-tun and reload as a TUN session uses them: the core runs
// as the caller with the network capabilities alone, DNS is pointed at the
// gateway and put back, and the core never outlives its application.
#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

// Reads the fourth field of /proc/<pid>/stat, counting from behind the last ')' because the name
// may contain spaces or parentheses: "731 (sing-box) S 730" gives 730. The process must still
// exist, since an empty stat makes substr throw.
pid_t parent_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state_letter;
  pid_t parent = 0;
  fields >> state_letter >> parent;
  return parent;
}

TEST_F(HelperFixture, StartTunRunsTheCoreAsTheCallerWithOnlyTheNetworkCapabilities) {
  // The core reads its knobs from the config file, so the change must be written out before the
  // start.
  config["__test"]["stdout_lines"] = {"scripted stdout line"};
  write_config();
  auto tun = start_tun(kDnsTail);
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();

  auto s = state();
  EXPECT_EQ(s["uid"], kNobody);
  EXPECT_EQ(s["euid"], kNobody);
  // The ambient set is what lets a program run by an ordinary uid keep capabilities across exec;
  // the bounding set caps what a later exec could gain. Both must hold the same three as the
  // effective set.
  for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapBnd"}) EXPECT_EQ(s["capabilities"][set], kNetCaps) << set;
  EXPECT_EQ(s["argv"], json({core.string(), "run", "-c", config_path.string(), "--disable-color"}));
  // Its files are the user's, not root's.
  struct stat st {};
  ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The core is the helper's own child, and its output reaches our pipes.
  EXPECT_EQ(parent_of(s["pid"].get<int>()), tun->pid());
  EXPECT_NE(tun->out().find("scripted stdout line"), std::string::npos);
  EXPECT_NE(tun->err().find("inbound/mixed[mixed]: tcp server started"), std::string::npos);

  // An exact match: the start makes this one call, so a cache flush seen later comes from a later
  // command.
  EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\n");
  EXPECT_NE(read_file(root / "pkexec.log").find(helper_path.string() + " start-tun " + core.string()), std::string::npos);
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"core.record", "dns.record"}) {
    ASSERT_EQ(::stat((runtime / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // reload: SIGHUP to that core, which reads the new port and rebinds.
  const std::uint16_t moved = free_port();
  // Index 1 is the mixed inbound; index 0 is the TUN one.
  config["inbounds"][1]["listen_port"] = moved;
  write_config();
  auto reloaded = helper({"reload"});
  EXPECT_EQ(reloaded.code, 0) << reloaded.err;
  // Polled, because the helper can return before the core has handled the signal.
  EXPECT_TRUE(eventually([&] { return state().value("reloads", 0) == 1 && listening(moved); })) << tun->err();
  // The old port must be closed, which shows that the core moved and did not merely add a
  // listener.
  EXPECT_FALSE(listening(mixed));
  EXPECT_NE(calls().find("resolvectl flush-caches\n"), std::string::npos);

  // These are the servers of kDnsTail without the gateway; others would be refused.
  auto stopped = helper({"stop-tun", "eth0", "192.168.1.1", "8.8.8.8"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(tun->exit_code(), 0) << tun->err();
  const std::string log = calls();
  const std::string restore = "resolvectl dns eth0 192.168.1.1 8.8.8.8\n";
  ASSERT_NE(log.rfind(restore), std::string::npos) << log;
  EXPECT_GT(log.rfind(restore), log.find("resolvectl dns eth0 172.19.0.1"));
  // First and last occurrence coincide only if there is one. Both stop-tun and the ending
  // start-tun could restore, and just one of them may.
  EXPECT_EQ(log.find(restore), log.rfind(restore)) << "restored twice: " << log;
  for (const char* name : {"core.record", "dns.record"}) EXPECT_FALSE(fs::exists(runtime / name)) << name;
  EXPECT_FALSE(listening(api));
}

TEST_F(HelperFixture, ACallerOfUidZeroGetsNoMoreThanTheNetworkCapabilities) {
  // Without CAP_DAC_OVERRIDE, uid 0 writes only where root owns the place.
  state_path = root / "root-state.json";
  // The home directory belongs to nobody with mode 0755, so this core could not create its state
  // file there.
  config["__test"]["state_file"] = state_path.string();
  write_config();
  // start_tun() would pass nobody as the caller, so the command is built by hand with uid 0.
  auto tun = std::make_unique<Child>(command({"start-tun", core.string(), config_path.string()}),
                                     Child::Options{env({"PKEXEC_UID=0"}), std::nullopt, true, root.path()});
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  auto s = state();
  EXPECT_EQ(s["uid"], 0);
  for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapBnd"}) EXPECT_EQ(s["capabilities"][set], kNetCaps) << set;
  // The stop must come from uid 0 too, as another user's stop-tun is refused.
  EXPECT_EQ(helper({"stop-tun"}, {"PKEXEC_UID=0"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0) << tun->err();
}

TEST_F(HelperFixture, StartTunEndsAsTheCoreEndsAndPutsDnsBack) {
  struct Case {
    json knobs;
    bool by_signal;
    // The signal number when by_signal is set, otherwise the exit status.
    int value;
  } cases[] = {
      {{{"crash_after_ms", 300}, {"exit_code", 3}}, false, 3},
      {{{"crash_after_ms", 300}, {"exit_code", 0}}, false, 0},
      {{{"crash_after_ms", 300}, {"crash_signal", 9}}, true, 9},
  };
  for (const auto& c : cases) {
    fs::remove(tools / "calls.log");
    // Replaces the whole object, state_file included, so core_bound() is no use here and the test
    // waits for the exit instead.
    config["__test"] = c.knobs;
    write_config();
    auto tun = start_tun({"eth0", "172.19.0.1", "192.168.1.1"});
    auto status = tun->wait();
    ASSERT_TRUE(status.has_value());
    if (c.by_signal) {
      // start-tun itself must die of the core's signal, so that whoever waits for it sees the same
      // status as from the core.
      ASSERT_TRUE(WIFSIGNALED(*status)) << c.knobs.dump() << tun->err();
      EXPECT_EQ(WTERMSIG(*status), c.value);
    } else {
      ASSERT_TRUE(WIFEXITED(*status)) << c.knobs.dump();
      EXPECT_EQ(WEXITSTATUS(*status), c.value) << tun->err();
    }
    // DNS is put back however the core ended, a plain exit with 0 included.
    EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\nresolvectl dns eth0 192.168.1.1\n") << c.knobs.dump();
    EXPECT_FALSE(fs::exists(runtime / "core.record"));
    EXPECT_FALSE(fs::exists(runtime / "dns.record"));
  }
}

TEST_F(HelperFixture, ClosedInputStopsTheCoreSoItNeverOutlivesTheApplication) {
  auto tun = start_tun(kDnsTail);
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  // Read while the core is alive, for the check after it has ended.
  const int core_pid = state()["pid"];
  tun->close_stdin();
  EXPECT_EQ(tun->exit_code(), 0) << tun->err();
  // Signal 0 delivers nothing and merely tests for existence. A zombie would still count as
  // existing, so failure here also means the core was reaped.
  EXPECT_NE(::kill(core_pid, 0), 0);
  EXPECT_NE(calls().find("resolvectl dns eth0 192.168.1.1 8.8.8.8\n"), std::string::npos);
}

TEST_F(HelperFixture, StartTunStopsAnEarlierTunCoreFirst) {
  auto first = start_tun();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << first->err();
  const int first_core = state()["pid"];
  // Without this, the first core's state would make core_bound() true before the second core is
  // up.
  fs::remove(state_path);
  auto second = start_tun();
  // Nothing else stops the first session: its core is ended by the second start, and its start-tun
  // reports that as a normal end.
  EXPECT_EQ(first->exit_code(), 0) << first->err();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << second->err();
  EXPECT_NE(state()["pid"].get<int>(), first_core);
  EXPECT_NE(::kill(first_core, 0), 0);
  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(second->exit_code(), 0);
}

TEST_F(HelperFixture, StopTunLeavesAnotherUsersTunCoreAlone) {
  auto tun = start_tun();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  auto r = helper({"stop-tun"}, {"PKEXEC_UID=4242"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("stop-tun: refusing: the TUN core was started by another user"), std::string::npos) << r.err;
  // No status within 200 ms means that start-tun, and so the session, is still running after the
  // refusal.
  EXPECT_FALSE(tun->wait(200ms).has_value()) << "the core was stopped";
  // The user who started the core can still stop it.
  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0);
}

TEST_F(HelperFixture, RefusesToRunWithoutRoot) {
  // The copy below /tmp is open to nobody wherever the checkout lives.
  auto r = run({helper_path.string(), "reload"}, {env(), kNobody, false, root.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("must be run as root through pkexec"), std::string::npos) << r.err;
}

}  // namespace
