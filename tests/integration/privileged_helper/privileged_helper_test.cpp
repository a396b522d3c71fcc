// varnox-tun-helper as the engine runs it: "pkexec <helper> <sub-command>",
// as root, with stub DNS tools that record their calls and the stand-in
// core. Its refusals of untrusted input are part of what is tested.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process_harness.hpp"

namespace {

using namespace core_testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kHelper = VARNOX_TUN_HELPER_PATH;
constexpr uid_t kNobody = 65534;

const char* kPkexecStub = R"(#!/bin/sh
# Stand-in for pkexec: records the call, then runs the program as the
# caller (root here), as pkexec does once the caller is authorised.
printf '%s\n' "$*" >> "$(dirname "$0")/../pkexec.log"
PKEXEC_UID=${PKEXEC_UID:-$(id -u)}
export PKEXEC_UID
exec "$@"
)";

const char* kToolStub = R"(#!/bin/sh
# Records the call; fails the way the real tool does when <name>.fail exists.
dir=$(dirname "$0")
name=$(basename "$0")
printf '%s %s\n' "$name" "$*" >> "$dir/calls.log"
if [ -e "$dir/$name.fail" ]; then
  echo "$name: Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found." >&2
  exit 1
fi
exit 0
)";

class PrivilegedHelper : public ::testing::Test {
 protected:
  TempDir root;
  fs::path bin = root / "bin";
  fs::path tools = root / "tools";
  fs::path app = root / "app";
  fs::path runtime = root / "run";
  fs::path core = app / "sing-box";
  fs::path config_path = root / "config.json";
  fs::path state_path = root / "state.json";
  std::uint16_t mixed = free_port();
  std::uint16_t api = free_port();
  json config;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
    for (const auto& d : {bin, tools, app}) {
      fs::create_directory(d);
      ::chmod(d.c_str(), 0755);
    }
    write_file(bin / "pkexec", kPkexecStub, 0755);
    write_file(tools / "resolvectl", kToolStub, 0755);
    write_file(tools / "nmcli", kToolStub, 0755);
    fs::copy_file(FAKE_SING_BOX_PATH, core);
    ::chmod(core.c_str(), 0755);
    config = core_config(mixed, api, state_path);
    write_config();
  }

  static json core_config(std::uint16_t mixed_port, std::uint16_t api_port, const fs::path& state) {
    return json{
        {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}},
                                  {{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}})},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}}}}},
        {"__test", {{"state_file", state.string()}}}};
  }
  void write_config() { write_file(config_path, config.dump(2)); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e{"PATH=" + bin.string() + ":/usr/bin:/bin", "VARNOX_HELPER_TOOL_DIR=" + tools.string(),
                               "VARNOX_HELPER_RUNTIME_DIR=" + runtime.string()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // "pkexec <helper> args..." found through PATH, as the engine runs it.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "pkexec", kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  RunResult helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return run(command(args), {env(extra_env), std::nullopt, false, root.path()});
  }
  std::unique_ptr<Child> start_tun(const std::vector<std::string>& tail = {}) {
    std::vector<std::string> args{"start-tun", core.string(), config_path.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    return std::make_unique<Child>(command(args), Child::Options{env(), std::nullopt, true, root.path()});
  }

  json state() const { return json::parse(read_file(state_path), nullptr, false); }
  bool core_bound() const {
    auto s = state();
    return s.is_object() && s.value("bound", false);
  }
  std::string calls() const { return read_file(tools / "calls.log"); }
};

const std::vector<std::string> kDnsTail = {"eth0", "172.19.0.1", "192.168.1.1", "8.8.8.8"};

TEST_F(PrivilegedHelper, StartTunRunsTheCorePointsDnsReloadsAndStopTunRestores) {
  auto tun = start_tun(kDnsTail);
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();

  auto s = state();
  EXPECT_EQ(s["euid"], 0);
  EXPECT_EQ(s["argv"], json({core.string(), "run", "-c", config_path.string(), "--disable-color"}));
  // The core is the helper's own child, and its output reaches our pipes.
  std::string stat = read_file("/proc/" + std::to_string(s["pid"].get<int>()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state_letter;
  pid_t parent = 0;
  fields >> state_letter >> parent;
  EXPECT_EQ(parent, tun->pid());
  EXPECT_NE(tun->out().find("sing-box 1.14.1 started"), std::string::npos);
  EXPECT_NE(tun->err().find("inbound/mixed[mixed]: tcp server started"), std::string::npos);
  EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\n");
  EXPECT_NE(read_file(root / "pkexec.log").find(kHelper + " start-tun " + core.string()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((runtime / "core.record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // reload: SIGHUP to that core, which reads the new port and rebinds.
  const std::uint16_t moved = free_port();
  config["inbounds"][1]["listen_port"] = moved;
  write_config();
  auto reloaded = helper({"reload"});
  EXPECT_EQ(reloaded.code, 0) << reloaded.err;
  EXPECT_TRUE(eventually([&] { return state().value("reloads", 0) == 1 && listening(moved); })) << tun->err();
  EXPECT_FALSE(listening(mixed));
  EXPECT_NE(calls().find("resolvectl flush-caches\n"), std::string::npos);

  auto stopped = helper({"stop-tun", "eth0", "192.168.1.1", "8.8.8.8"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(tun->exit_code(), 0) << tun->err();
  const std::string log = calls();
  const std::string restore = "resolvectl dns eth0 192.168.1.1 8.8.8.8\n";
  ASSERT_NE(log.rfind(restore), std::string::npos) << log;
  EXPECT_GT(log.rfind(restore), log.find("resolvectl dns eth0 172.19.0.1"));
  EXPECT_FALSE(fs::exists(runtime / "core.record"));
  EXPECT_FALSE(listening(api));
}

TEST_F(PrivilegedHelper, StartTunEndsAsTheCoreEndsAndPutsDnsBack) {
  struct Case {
    json knobs;
    bool by_signal;
    int value;
  } cases[] = {
      {{{"crash_after_ms", 300}, {"exit_code", 3}}, false, 3},
      {{{"crash_after_ms", 300}, {"exit_code", 0}}, false, 0},
      {{{"crash_after_ms", 300}, {"crash_signal", 9}}, true, 9},
  };
  for (const auto& c : cases) {
    fs::remove(tools / "calls.log");
    config["__test"] = c.knobs;
    write_config();
    auto tun = start_tun({"eth0", "172.19.0.1", "192.168.1.1"});
    auto status = tun->wait();
    ASSERT_TRUE(status.has_value());
    if (c.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(*status)) << c.knobs.dump() << tun->err();
      EXPECT_EQ(WTERMSIG(*status), c.value);
    } else {
      ASSERT_TRUE(WIFEXITED(*status)) << c.knobs.dump();
      EXPECT_EQ(WEXITSTATUS(*status), c.value) << tun->err();
    }
    EXPECT_EQ(calls(), "resolvectl dns eth0 172.19.0.1\nresolvectl dns eth0 192.168.1.1\n") << c.knobs.dump();
    EXPECT_FALSE(fs::exists(runtime / "core.record"));
  }
}

TEST_F(PrivilegedHelper, ClosedInputStopsTheCoreSoItNeverOutlivesTheApplication) {
  auto tun = start_tun(kDnsTail);
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << tun->err();
  const int core_pid = state()["pid"];
  tun->close_stdin();
  EXPECT_EQ(tun->exit_code(), 0) << tun->err();
  EXPECT_NE(::kill(core_pid, 0), 0);
  EXPECT_NE(calls().find("resolvectl dns eth0 192.168.1.1 8.8.8.8\n"), std::string::npos);
}

TEST_F(PrivilegedHelper, StartTunStopsAnEarlierTunCoreFirst) {
  auto first = start_tun();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << first->err();
  const int first_core = state()["pid"];
  fs::remove(state_path);
  auto second = start_tun();
  EXPECT_EQ(first->exit_code(), 0) << first->err();
  ASSERT_TRUE(eventually([&] { return core_bound(); })) << second->err();
  EXPECT_NE(state()["pid"].get<int>(), first_core);
  EXPECT_NE(::kill(first_core, 0), 0);
  EXPECT_EQ(helper({"stop-tun"}).code, 0);
  EXPECT_EQ(second->exit_code(), 0);
}

TEST_F(PrivilegedHelper, UntrustedCoresAndArgumentsAreRefused) {
  fs::path open_dir = root / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  fs::copy_file(core, open_dir / "sing-box");
  fs::copy_file(core, app / "other-core");
  ::chmod((app / "other-core").c_str(), 0755);
  fs::create_symlink("/bin/true", app / "linked");
  fs::path group_writable = root / "gw";
  fs::create_directory(group_writable);
  ::chmod(group_writable.c_str(), 0755);
  fs::copy_file(core, group_writable / "sing-box");
  ::chmod((group_writable / "sing-box").c_str(), 0775);
  fs::path foreign = root / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0755);
  fs::copy_file(core, foreign / "sing-box");
  ASSERT_EQ(::chown((foreign / "sing-box").c_str(), kNobody, kNobody), 0);
  ::chmod((foreign / "sing-box").c_str(), 0755);

  const std::string cfg = config_path.string();
  struct Case {
    std::vector<std::string> args;
    std::string stderr_part;
  } cases[] = {
      {{"start-tun", (open_dir / "sing-box").string(), cfg}, "is writable by group or others"},
      {{"start-tun", (group_writable / "sing-box").string(), cfg}, "writable by group or others"},
      {{"start-tun", (foreign / "sing-box").string(), cfg}, "not owned by root"},
      {{"start-tun", (app / "other-core").string(), cfg}, "not named sing-box"},
      {{"start-tun", (app / "linked").string(), cfg}, "not named sing-box"},
      {{"start-tun", "app/sing-box", cfg}, "must be absolute"},
      {{"start-tun", (app / "absent").string(), cfg}, "cannot resolve core"},
      {{"start-tun", core.string(), (root / "absent.json").string()}, "config file"},
      {{"start-tun", core.string(), cfg, "eth0;reboot", "172.19.0.1", "1.1.1.1"}, "invalid interface name"},
      {{"start-tun", core.string(), cfg, "--help", "172.19.0.1", "1.1.1.1"}, "invalid interface name"},
      {{"start-tun", core.string(), cfg, "..", "172.19.0.1", "1.1.1.1"}, "invalid interface name"},
      {{"start-tun", core.string(), cfg, "abcdefghijklmnop", "172.19.0.1"}, "invalid interface name"},
      {{"start-tun", core.string(), cfg, "eth0", "gateway", "1.1.1.1"}, "invalid gateway address"},
      {{"start-tun", core.string(), cfg, "eth0", "172.19.0.1", "1.1.1.1", "8.8.8.8;id"}, "invalid DNS server address"},
      {{"start-tun", core.string(), cfg, "eth0"}, "usage:"},
      {{"start-tun", core.string()}, "usage:"},
      {{"stop-tun", "eth0", "fe80"}, "invalid DNS server address"},
      {{"dns-restore", "eth 0", "1.1.1.1"}, "invalid interface name"},
      {{"dns-restore", "eth0", "1.1.1.1/24"}, "invalid DNS server address"},
      {{"dns-restore"}, "usage:"},
      {{"reload", "now"}, "usage:"},
      {{"restart"}, "unknown sub-command"},
  };
  for (const auto& c : cases) {
    auto r = helper(c.args);
    EXPECT_NE(r.code, 0) << c.args[0] << " " << c.stderr_part;
    EXPECT_NE(r.code, -2);
    EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("varnox-tun-helper: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(state_path)) << "a refused start must not run any core";
  EXPECT_EQ(calls(), "");
}

TEST_F(PrivilegedHelper, DnsRestoreUsesResolvectlThenNmcliAndReportsFailure) {
  struct Case {
    std::vector<std::string> fail;  // tools that fail
    bool remove_resolvectl;
    std::vector<std::string> args;
    int code;
    std::string calls;
  } cases[] = {
      {{}, false, {"eth0", "1.1.1.1", "2606:4700::1111"}, 0,
       "resolvectl dns eth0 1.1.1.1 2606:4700::1111\nresolvectl flush-caches\n"},
      {{}, false, {"eth0"}, 0, "resolvectl revert eth0\nresolvectl flush-caches\n"},
      {{"resolvectl"}, false, {"wlan0", "1.1.1.1"}, 0,
       "resolvectl dns wlan0 1.1.1.1\nnmcli device reapply wlan0\nresolvectl flush-caches\n"},
      {{}, true, {"wlan0", "1.1.1.1"}, 0, "nmcli device reapply wlan0\n"},
      {{"resolvectl", "nmcli"}, false, {"eth0", "1.1.1.1"}, 1, "resolvectl dns eth0 1.1.1.1\nnmcli device reapply eth0\n"},
  };
  for (const auto& c : cases) {
    fs::remove(tools / "calls.log");
    for (const char* t : {"resolvectl", "nmcli"}) fs::remove(tools / (std::string(t) + ".fail"));
    for (const auto& t : c.fail) write_file(tools / (t + ".fail"), "");
    if (c.remove_resolvectl) fs::remove(tools / "resolvectl");
    std::vector<std::string> args{"dns-restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = helper(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(calls(), c.calls);
    if (c.code != 0) {
      EXPECT_NE(r.err.find("dns-restore: dns: resolvectl dns eth0 1.1.1.1 failed (status 1): resolvectl: Failed to set"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("nmcli device reapply eth0 failed"), std::string::npos) << r.err;
    }
    if (c.remove_resolvectl) write_file(tools / "resolvectl", kToolStub, 0755);
  }
}

TEST_F(PrivilegedHelper, DirectoriesThatOthersCanWriteAreNotUsed) {
  ::chmod(tools.c_str(), 0777);
  auto r = helper({"dns-restore", "eth0", "1.1.1.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refusing tool directory"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "");
  ::chmod(tools.c_str(), 0755);

  ::chmod((tools / "resolvectl").c_str(), 0777);
  r = helper({"dns-restore", "eth0", "1.1.1.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refusing tool"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "");
  ::chmod((tools / "resolvectl").c_str(), 0755);

  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0755);
  r = helper({"stop-tun"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("accessible to root only"), std::string::npos) << r.err;
}

TEST_F(PrivilegedHelper, ReloadOutsideTunSignalsOnlyTheCallersOwnCores) {
  fs::path user_dir = root / "user";
  fs::create_directory(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), kNobody, kNobody), 0);
  const std::uint16_t user_mixed = free_port(), user_api = free_port();
  write_file(user_dir / "config.json", core_config(user_mixed, user_api, user_dir / "state.json").dump());
  write_config();

  Child user_core({core.string(), "run", "-c", (user_dir / "config.json").string(), "--disable-color"},
                  {{}, kNobody, false, root.path()});
  Child root_core({core.string(), "run", "-c", config_path.string(), "--disable-color"}, {{}, std::nullopt, false, root.path()});
  ASSERT_TRUE(eventually([&] { return listening(user_api) && listening(api); })) << user_core.err() << root_core.err();

  auto r = helper({"reload"}, {"PKEXEC_UID=65534"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto user_state = [&] { return json::parse(read_file(user_dir / "state.json"), nullptr, false); };
  EXPECT_TRUE(eventually([&] { return user_state().value("reloads", 0) == 1; })) << user_core.err();
  EXPECT_EQ(user_state()["uid"], kNobody);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state()["reloads"], 0) << "a core of another user was signalled";

  user_core.signal(SIGTERM);
  EXPECT_EQ(user_core.exit_code(), 0);
  r = helper({"reload"}, {"PKEXEC_UID=65534"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no running sing-box core found"), std::string::npos) << r.err;
}

TEST_F(PrivilegedHelper, RefusesToRunWithoutRoot) {
  auto r = run({kHelper, "reload"}, {env(), kNobody, false, root.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("must be run as root through pkexec"), std::string::npos) << r.err;
}

}  // namespace
