// What start-tun refuses to run: any core but the one installed beside the
// helper, one that fails the ownership checks, one with another hard link,
// one on a filesystem a user could have mounted; and arguments it cannot
// trust. A refusal runs nothing and touches no DNS.
#include <sys/mount.h>

#include "helper_fixture.hpp"

namespace {

using namespace helper_testing;

// Each row requests a path after `arrange` has put one thing out of order, and expects exit code 2
// with a message naming that cause. The first three rows need no arranging, because the requested
// path itself is what is wrong.
TEST_F(HelperFixture, OnlyTheTrustedCoreBesideTheHelperRuns) {
  fs::path open_dir = root / "open";
  make_dir(open_dir, 0777);
  install_program(core, open_dir / "sing-box");
  fs::path elsewhere = root / "elsewhere";  // trusted, but not the helper's
  make_dir(elsewhere);
  install_program(core, elsewhere / "sing-box");
  install_program(core, app / "other-core");
  // Rows delete the installed core, replace it or change its mode and owner, so the loop needs an
  // untouched copy to reinstall from.
  const fs::path saved = root / "saved-core";
  fs::copy_file(core, saved);

  // Shared by the four rows whose request ends at some program other than `core`. The
  // world-writable directory is among them: its refusal is about the location, not the mode.
  const std::string only = "only " + core.string() + ", installed beside the helper, may run";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string requested;
    std::string stderr_part;
  } cases[] = {
      {"world-writable directory", [] {}, (open_dir / "sing-box").string(), only},
      {"another trusted directory", [] {}, (elsewhere / "sing-box").string(), only},
      {"another file beside it", [] {}, (app / "other-core").string(), only},
      {"relative path", [] {}, "app/sing-box", "must be absolute"},
      {"missing core", [&] { fs::remove(core); }, core.string(), "cannot resolve core"},
      {"link to another program",
       [&] {
         // The symlink cannot be created while a file has that name. The requested path is then
         // the right one, but it resolves to another program.
         fs::remove(core);
         fs::create_symlink("/bin/true", core);
       },
       core.string(), only},
      {"hard link kept elsewhere", [&] { fs::create_hard_link(core, elsewhere / "kept"); }, core.string(),
       "it has 2 hard links"},
      {"group-writable core", [&] { ::chmod(core.c_str(), 0775); }, core.string(), "writable by group or others"},
      {"core not owned by root", [&] { ASSERT_EQ(::chown(core.c_str(), kNobody, kNobody), 0); }, core.string(),
       "not owned by root"},
      {"helper directory writable by others", [&] { ::chmod(app.c_str(), 0777); }, core.string(),
       "writable by group or others"},
  };
  // Undoes the previous row before arranging the next, so rows do not depend on their order.
  // Removing `core` when it is a symlink removes the link and not its target, and removing a path
  // that is absent is no error. `arrange` has to come after the install, since it alters the
  // installed core.
  for (const auto& c : cases) {
    fs::remove(core);
    fs::remove(elsewhere / "kept");
    ::chmod(app.c_str(), 0755);
    install_program(saved, core);
    c.arrange();
    // The configuration, interface, gateway and DNS server are well formed, which leaves the core
    // or its directory as the only cause of refusal.
    auto r = helper({"start-tun", c.requested, config_path.string(), "eth0", "172.19.0.1", "1.1.1.1"});
    EXPECT_EQ(r.code, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("varnox-tun-helper: start-tun: "), std::string::npos) << c.name;
    EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << c.name << ": " << r.err;
  }
  ::chmod(app.c_str(), 0755);
  // Nothing in the loop clears the state file, so this one check covers all the rows.
  EXPECT_FALSE(fs::exists(state_path)) << "a refused start must not run any core";
  EXPECT_EQ(calls(), "");
}

// The helper and its core, copied onto a fresh tmpfs mounted with `options`
// in a mount namespace of their own, and started from there.
RunResult start_from_mount(HelperFixture& f, const fs::path& mount_point, const std::string& options) {
  // `$1` is the mount options, `$2` the mount point, `$3` the helper, `$4` the core and `$5` the
  // configuration. A tmpfs root is world-writable by default, so `mode=0755` keeps the directory
  // check from refusing first. `exec` makes the helper's exit code the result of the run.
  const std::string script =
      "mount -t tmpfs -o \"mode=0755,$1\" varnox-test \"$2\" && cp \"$3\" \"$4\" \"$2/\" && "
      "exec env pkexec \"$2/varnox-tun-helper\" start-tun \"$2/sing-box\" \"$5\"";
  // With private propagation the mount stays inside the new namespace and goes away with it, so
  // each call can use the same mount point again. The lone `sh` fills `$0`.
  return run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", options,
              mount_point.string(), f.helper_path.string(), f.core.string(), f.config_path.string()},
             {f.env(), std::nullopt, false, f.root.path()});
}

TEST_F(HelperFixture, ACoreOnAUserMountableFilesystemIsRefused) {
  fs::path mount_point = root / "mnt";
  make_dir(mount_point);
  // Each option is also tried alone, since either one is enough for a refusal.
  for (const std::string options : {"nosuid,nodev", "nosuid", "nodev"}) {
    auto r = start_from_mount(*this, mount_point, options);
    EXPECT_EQ(r.code, 2) << options << ": " << r.err;
    EXPECT_NE(r.err.find("varnox-tun-helper: start-tun: refusing core " + (mount_point / "sing-box").string() +
                         ": it is on a filesystem mounted nosuid or nodev"),
              std::string::npos)
        << options << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(state_path)) << "a refused start must not run any core";

  // The same copy on a mount without those options runs; the refusal above
  // is the options' doing. The core is stopped from outside the namespace.
  config["__test"]["crash_after_ms"] = 300;
  config["__test"]["exit_code"] = 0;
  write_config();
  auto r = start_from_mount(*this, mount_point, "suid,dev");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(state()["uid"], kNobody);
}

TEST_F(HelperFixture, UntrustedArgumentsAreRefused) {
  const std::string cfg = config_path.string(), c = core.string();
  struct Case {
    std::vector<std::string> args;
    std::string stderr_part;
    std::vector<std::string> env;
  } cases[] = {
      {{"start-tun", c, (root / "absent.json").string()}, "config file", {}},
      {{"start-tun", c, "config.json"}, "config path must be absolute", {}},
      {{"start-tun", c, cfg, "eth0;reboot", "172.19.0.1", "1.1.1.1"}, "invalid interface name", {}},
      {{"start-tun", c, cfg, "--help", "172.19.0.1", "1.1.1.1"}, "invalid interface name", {}},
      {{"start-tun", c, cfg, "..", "172.19.0.1", "1.1.1.1"}, "invalid interface name", {}},
      {{"start-tun", c, cfg, "abcdefghijklmnop", "172.19.0.1"}, "invalid interface name", {}},
      {{"start-tun", c, cfg, "eth0", "gateway", "1.1.1.1"}, "invalid gateway address", {}},
      {{"start-tun", c, cfg, "eth0", "172.19.0.1", "1.1.1.1", "8.8.8.8;id"}, "invalid DNS server address", {}},
      {{"start-tun", c, cfg, "eth0"}, "usage:", {}},
      {{"start-tun", c}, "usage:", {}},
      {{"start-tun", c, cfg}, "no account for uid 3999999", {"PKEXEC_UID=3999999"}},
      {{"stop-tun", "eth0", "fe80"}, "invalid DNS server address", {}},
      {{"dns-restore", "eth 0", "1.1.1.1"}, "invalid interface name", {}},
      {{"dns-restore", "eth0", "1.1.1.1/24"}, "invalid DNS server address", {}},
      {{"dns-restore"}, "usage:", {}},
      {{"reload", "now"}, "usage:", {}},
      {{"restart"}, "unknown sub-command", {}},
  };
  for (const auto& k : cases) {
    auto r = helper(k.args, k.env);
    EXPECT_EQ(r.code, 2) << k.args[0] << " " << k.stderr_part << ": " << r.err;
    EXPECT_NE(r.err.find(k.stderr_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("varnox-tun-helper: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(state_path)) << "a refused start must not run any core";
  // Covers the refused `stop-tun` and `dns-restore` rows as well as the starts.
  EXPECT_EQ(calls(), "");
}

TEST_F(HelperFixture, ARuntimeDirectoryOthersCanEnterIsNotUsed) {
  // Mode 0755 lets others enter and read but not write, and that is already too open. The exit
  // code is 1, not the 2 of a refused argument, because the command line itself is valid.
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0755);
  auto r = helper({"stop-tun"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("accessible to root only"), std::string::npos) << r.err;
}

}  // namespace
