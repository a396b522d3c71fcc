// stop-tun and dns-restore put back only what start-tun recorded it had
// replaced. Servers a caller passes are accepted only when they match that
// record; with no record nothing changes. A start-tun that is killed before
// it can put the servers back leaves its record behind, which is how these
// tests obtain one.
#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

// True once the process no longer runs, even if nobody has reaped it yet. After its start-tun is
// killed, the core passes to another parent, which may leave it a zombie for a while.
bool gone_or_zombie(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The empty check must come first, because substr on an empty string would throw here. The name
  // in parentheses may itself contain ')', so the last one is taken; two characters on is the
  // state letter: "412 (sing-box) Z 1" gives "Z".
  return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

class DnsRecord : public HelperFixture {
 protected:
  // start-tun with this tail, killed outright with its core: the servers
  // stay replaced and the record stays.
  void leave_record(const std::vector<std::string>& tail) {
    // A state file left by an earlier core would satisfy core_bound() before the new core is up,
    // and would then supply the wrong pid below.
    fs::remove(state_path);
    auto tun = start_tun(tail);
    ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
    const int core_pid = state()["pid"];
    // SIGKILL cannot be caught, so start-tun gets no chance to restore DNS or delete its record.
    tun->signal(SIGKILL);
    ASSERT_TRUE(tun->wait().has_value());
    ::kill(core_pid, SIGKILL);
    // The core is not a child of the test and cannot be waited for, so its end is polled through
    // /proc.
    ASSERT_TRUE(eventually([&] { return gone_or_zombie(core_pid); }));
    ASSERT_TRUE(fs::exists(runtime / "dns.record"));
    // Drops the call that pointed DNS at the gateway, so that calls() later shows just what the
    // command under test ran.
    fs::remove(tools / "calls.log");
    fs::remove(state_path);
  }
};

const std::vector<std::string> kLeft = {"eth0", "172.19.0.1", "192.168.1.1", "8.8.8.8"};

TEST_F(DnsRecord, DnsRestoreWithoutARecordChangesNothing) {
  auto r = helper({"dns-restore", "eth0", "192.168.1.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("varnox-tun-helper: dns-restore: no DNS change is recorded for eth0; nothing to restore"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(calls(), "");
}

TEST_F(DnsRecord, ServersThatDifferFromTheRecordAreRefused) {
  leave_record(kLeft);
  // In turn: a foreign server, another interface, the right servers in the wrong order, a subset,
  // none at all, and stop-tun with a foreign server. The comparison is exact, order included.
  const std::vector<std::vector<std::string>> refused = {
      {"dns-restore", "eth0", "6.6.6.6"},
      {"dns-restore", "wlan0", "192.168.1.1", "8.8.8.8"},
      {"dns-restore", "eth0", "8.8.8.8", "192.168.1.1"},
      {"dns-restore", "eth0", "192.168.1.1"},
      {"dns-restore", "eth0"},
      {"stop-tun", "eth0", "6.6.6.6"},
  };
  for (const auto& args : refused) {
    auto r = helper(args);
    EXPECT_EQ(r.code, 2) << args[1] << " " << r.err;
    EXPECT_NE(r.err.find(args[0] + ": refusing to set " + args[1]), std::string::npos) << r.err;
    // The message names the recorded interface, so it says eth0 even when the request was for
    // wlan0.
    EXPECT_NE(r.err.find("start-tun recorded eth0 with 192.168.1.1 8.8.8.8"), std::string::npos) << r.err;
  }
  // These arguments match the record, so the uid alone causes this refusal. env() leaves out its
  // default PKEXEC_UID when the caller passes one.
  auto other_user = helper({"dns-restore", "eth0", "192.168.1.1", "8.8.8.8"}, {"PKEXEC_UID=4242"});
  EXPECT_EQ(other_user.code, 2);
  EXPECT_NE(other_user.err.find("recorded for another user"), std::string::npos) << other_user.err;
  EXPECT_EQ(calls(), "") << "nothing may be changed on a refusal";

  // Succeeds only if the refusals above left the record in place.
  auto r = helper({"dns-restore", "eth0", "192.168.1.1", "8.8.8.8"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calls(), "resolvectl dns eth0 192.168.1.1 8.8.8.8\nresolvectl flush-caches\n");
  EXPECT_FALSE(fs::exists(runtime / "dns.record"));
  // The successful restore consumed the record, so the same request now ends with 1 for nothing
  // recorded, not 2 for refused.
  EXPECT_EQ(helper({"dns-restore", "eth0", "192.168.1.1", "8.8.8.8"}).code, 1) << "restored once only";
}

TEST_F(DnsRecord, StopTunRestoresTheRecordedServers) {
  // With no arguments stop-tun takes interface and servers from the record, whereas dns-restore
  // with an interface but no servers is refused when the record has some.
  for (const std::vector<std::string>& tail : {std::vector<std::string>{"eth0", "192.168.1.1", "8.8.8.8"},
                                               std::vector<std::string>{}}) {
    leave_record(kLeft);
    std::vector<std::string> args{"stop-tun"};
    args.insert(args.end(), tail.begin(), tail.end());
    auto r = helper(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 matches at the start of the log only, so the restore must be the first
    // call; what follows it is left open.
    EXPECT_EQ(calls().rfind("resolvectl dns eth0 192.168.1.1 8.8.8.8\n", 0), 0u) << calls();
    EXPECT_FALSE(fs::exists(runtime / "dns.record"));
  }
}

TEST_F(DnsRecord, WhileItsStartTunRunsOnlyStopTunRestores) {
  auto tun = start_tun(kLeft);
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  // The servers match the record, so it is the live start-tun that makes this fail.
  auto r = helper({"dns-restore", "eth0", "192.168.1.1", "8.8.8.8"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is still running; stop-tun restores it"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\n");
  EXPECT_EQ(helper({"stop-tun", "eth0", "192.168.1.1", "8.8.8.8"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0);
}

TEST_F(DnsRecord, ANewStartPutsBackWhatAKilledOneLeftBeforeChangingAnything) {
  leave_record(kLeft);
  // The tail names the gateway as the server to put back. Had the new start trusted that, the real
  // servers would be lost; they survive in the killed start's record.
  auto tun = start_tun({"eth0", "172.19.0.1", "172.19.0.1"});  // captured while the gateway was still set
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  // The order matters: the old record is used up before the gateway is set again.
  EXPECT_EQ(calls(), "resolvectl dns eth0 192.168.1.1 8.8.8.8\nresolvectl dns eth0 172.19.0.1\n");
  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(tun->exit_code(), 0);
}

TEST_F(DnsRecord, RestoreUsesResolvectlThenNmcliAndKeepsTheRecordOnFailure) {
  struct Case {
    std::vector<std::string> tail;  // of the start-tun that left the record
    std::vector<std::string> fail;  // tools that fail when restoring
    // Without resolvectl the restore goes straight to nmcli, and no cache flush is logged.
    bool remove_resolvectl;
    int code;
    // The whole expected log. A tail without servers expects "resolvectl revert", and a failed
    // resolvectl is followed by nmcli.
    std::string calls;
  } cases[] = {
      {{"eth0", "172.19.0.1", "1.1.1.1", "2606:4700::1111"}, {}, false, 0,
       "resolvectl dns eth0 1.1.1.1 2606:4700::1111\nresolvectl flush-caches\n"},
      {{"eth0", "172.19.0.1"}, {}, false, 0, "resolvectl revert eth0\nresolvectl flush-caches\n"},
      {{"wlan0", "172.19.0.1", "1.1.1.1"}, {"resolvectl"}, false, 0,
       "resolvectl dns wlan0 1.1.1.1\nnmcli device reapply wlan0\nresolvectl flush-caches\n"},
      {{"wlan0", "172.19.0.1", "1.1.1.1"}, {}, true, 0, "nmcli device reapply wlan0\n"},
      {{"eth0", "172.19.0.1", "1.1.1.1"}, {"resolvectl", "nmcli"}, false, 1,
       "resolvectl dns eth0 1.1.1.1\nnmcli device reapply eth0\n"},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case did to the tools, because the start-tun inside leave_record
    // needs them working.
    for (const char* t : {"resolvectl", "nmcli"}) fs::remove(tools / (std::string(t) + ".fail"));
    write_file(tools / "resolvectl", kToolStub, 0755);
    leave_record(c.tail);
    // Planted after leave_record, so that the restore meets the failure and not the start.
    for (const auto& t : c.fail) write_file(tools / (t + ".fail"), "");
    if (c.remove_resolvectl) fs::remove(tools / "resolvectl");
    std::vector<std::string> args{"dns-restore", c.tail[0]};
    args.insert(args.end(), c.tail.begin() + 2, c.tail.end());
    auto r = helper(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(fs::exists(runtime / "dns.record"), c.code != 0) << "a failed restore keeps the record for a retry";
    if (c.code != 0) {
      EXPECT_NE(r.err.find("dns-restore: dns: resolvectl dns eth0 1.1.1.1 failed (status 1): resolvectl: Failed to set"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("nmcli device reapply eth0 failed"), std::string::npos) << r.err;
      for (const char* t : {"resolvectl", "nmcli"}) fs::remove(tools / (std::string(t) + ".fail"));
      // The same arguments are accepted again because the failed attempt kept the record.
      EXPECT_EQ(helper(args).code, 0) << "the retry";
    }
  }
}

TEST_F(DnsRecord, ToolsOthersCanReplaceAreNotRun) {
  leave_record(kLeft);
  const std::vector<std::string> args{"dns-restore", "eth0", "192.168.1.1", "8.8.8.8"};
  ::chmod(tools.c_str(), 0777);
  // The directory is writable by everyone here, so any user could swap the tools that root would
  // run.
  auto r = helper(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refusing tool directory"), std::string::npos) << r.err;
  ::chmod(tools.c_str(), 0755);

  ::chmod((tools / "resolvectl").c_str(), 0777);
  // The directory is back to 0755; now the tool file itself is writable by others, which is
  // checked separately.
  r = helper(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refusing tool"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "");
}

}  // namespace
