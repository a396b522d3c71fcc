// However the application ends, the desktop keeps working. The real
// application under Xvfb, connected through the stand-in core, with the
// desktop proxy kept by the real gsettings (keyfile backend) or the real KDE
// tools in the test's home; ended by signals, by SIGKILL, or by the tray.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app_process.hpp"
#include "testlib/temp_dir.hpp"
#include "testlib/tun_stubs.hpp"

namespace varnox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path& install_dir() {
  static testlib::TempDir dir;
  return dir.path();
}

class InstalledApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path dir = install_dir();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(fs::path(VARNOX_BINARY_DIR) / "src" / "varnox", dir / "varnox", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_SING_BOX_PATH, dir / "sing-box", fs::copy_options::overwrite_existing);
    // The helper runs only the core beside it, as the package installs them.
    fs::copy_file(VARNOX_TUN_HELPER_PATH, dir / "varnox-tun-helper", fs::copy_options::overwrite_existing);
    ::setenv("VARNOX_APP", (dir / "varnox").c_str(), 1);
  }
};
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledApp);

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
  fs::permissions(file, mode);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Alive and not a zombie waiting for a reaper.
bool process_alive(int pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A profile: the home the application runs in, its desktop settings, the
// stand-in core's configuration and a directory of recording tool wrappers
// placed first on the application's PATH.
class Profile {
 public:
  explicit Profile(std::optional<std::string> desktop = std::nullopt) : desktop_(std::move(desktop)) {
    fs::create_directories(bin());
    for (const char* tool : {"gsettings", "kreadconfig5", "kwriteconfig5"}) {
      write(bin() / tool,
            std::string("#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> '") + (dir_ / "tools.log").string() +
                "'\nexec /usr/bin/" + tool + " \"$@\"\n",
            fs::perms::owner_all);
    }
  }

  fs::path home() const { return dir_.path(); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path config_dir() const { return dir_ / ".config/cloud.quorlet.varnox"; }
  fs::path config() const { return config_dir() / "config.json"; }
  fs::path app_log() const { return dir_ / ".local/share/cloud.quorlet.varnox/logs/Varnox.log"; }
  fs::path core_state() const { return dir_ / "core-state.json"; }
  std::string log() const { return read(app_log()); }
  std::string tool_runs() const { return read(dir_ / "tools.log"); }
  // Where the desktop keeps the proxy settings: gsettings' keyfile or KDE's kioslaverc.
  fs::path settings_file() const {
    return desktop_ ? dir_ / ".config/kioslaverc" : dir_ / ".config/glib-2.0/settings/keyfile";
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    const char* path = std::getenv("PATH");
    extra["PATH"] = bin().string() + ":" + (extra.count("PATH") ? extra["PATH"] : (path ? path : "/usr/bin:/bin"));
    extra["GSETTINGS_BACKEND"] = "keyfile";
    if (desktop_) extra["XDG_CURRENT_DESKTOP"] = *desktop_;
    return extra;
  }

  void write_core_config(std::uint16_t mixed_port, bool tun = false) const {
    json inbounds = json::array();
    if (tun) inbounds.push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}});
    inbounds.push_back({{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}});
    write(config(), json{{"inbounds", inbounds},
                         {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                         {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s"}}}}},
                         {"__test", {{"state_file", core_state().string()}}}}
                        .dump());
  }

  int core_pid() const {
    const auto state = json::parse(read(core_state()), nullptr, false);
    return state.is_object() ? state.value("pid", 0) : 0;
  }

  // One desktop setting, read with the real tool as the application sees it.
  std::string gnome(const std::string& schema, const std::string& key) const {
    return run("XDG_CONFIG_HOME='" + (dir_ / ".config").string() + "' GSETTINGS_BACKEND=keyfile gsettings get " +
               schema + " " + key);
  }

  // Sets the desktop proxy as the user would, with the real tools.
  void set_gnome_proxy(const std::string& host, std::uint16_t port) const {
    const std::string env = "XDG_CONFIG_HOME='" + (dir_ / ".config").string() + "' GSETTINGS_BACKEND=keyfile ";
    std::string script = env + "gsettings set org.gnome.system.proxy mode manual";
    for (const char* scheme : {"socks", "https", "http"}) {
      script += " && " + env + "gsettings set org.gnome.system.proxy." + scheme + " host " + host;
      script += " && " + env + "gsettings set org.gnome.system.proxy." + scheme + " port " + std::to_string(port);
    }
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  void set_kde_proxy(const std::string& host, std::uint16_t port) const {
    const std::string file = (dir_ / ".config/kioslaverc").string();
    const std::string value = host + " " + std::to_string(port);
    std::string script = "kwriteconfig5 --file '" + file + "' --group 'Proxy Settings' --key ProxyType 1";
    for (const char* scheme : {"socks", "https", "http"}) {
      script += " && kwriteconfig5 --file '" + file + "' --group 'Proxy Settings' --key " + scheme + "Proxy '" +
                (std::string(scheme) == "socks" ? "socks://" : "http://") + value + "'";
    }
    fs::create_directories(dir_ / ".config");
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

 private:
  static std::string run(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
      ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  testlib::TempDir dir_;
  std::optional<std::string> desktop_;
};

class QuitDisplay : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cores that outlived their application on purpose.
    for (int pid : leftover_cores_) {
      const auto command = read("/proc/" + std::to_string(pid) + "/cmdline");
      if (pid > 0 && command.find("sing-box") != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  // Starts the application and connects it in `mode` with the profile's
  // configuration.
  std::unique_ptr<AppProcess> connect(const Profile& profile, const std::string& mode,
                                      std::map<std::string, std::string> extra_env = {}, bool own_process_group = false) {
    AppOptions options{profile.home(), {}, profile.env(std::move(extra_env))};
    options.own_process_group = own_process_group;
    auto app = std::make_unique<AppProcess>(bus_, std::move(options));
    app->wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
    const auto started = app->invoke("start", {{"path", profile.config().string()}, {"mode", mode}});
    EXPECT_EQ(started, (json{{"ok", nullptr}})) << app->output() << profile.log();
    EXPECT_TRUE(eventually([&] { return app->invoke("get_engine_state")["ok"]["kind"] == "running"; }))
        << profile.log();
    EXPECT_TRUE(eventually([&] { return profile.core_pid() > 0; }));
    leftover_cores_.push_back(profile.core_pid());
    return app;
  }

  SessionBus bus_;
  std::vector<int> leftover_cores_;
};

TEST_F(QuitDisplay, SigtermWhileConnectedRunsTheQuitSequenceOnceAndExitsZero) {
  Profile profile;
  const auto port = free_port();
  profile.write_core_config(port);
  auto app = connect(profile, "SystemProxy");
  ASSERT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'manual'");
  ASSERT_EQ(profile.gnome("org.gnome.system.proxy.http", "port"), std::to_string(port));
  const int core = profile.core_pid();
  ASSERT_TRUE(process_alive(core));

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  // A second signal while the sequence runs (a logout sends several).
  ASSERT_TRUE(eventually([&] { return profile.log().find("Quitting application...") != std::string::npos; }));
  ::kill(app->pid(), SIGHUP);
  ASSERT_EQ(app->wait_exit(20s), 0) << app->output();

  EXPECT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_TRUE(eventually([&] { return !process_alive(core); })) << "the core outlived the quit";
  EXPECT_FALSE(listening(port));
  const auto log = profile.log();
  const auto quitting = log.find("[INFO][quorlet_sing_box_lib::commands::shell] Quitting application...");
  const auto stop = log.find("[INFO][quorlet_sing_box_lib::core] [stop] action=");
  const auto unset = log.find("[INFO][quorlet_sing_box_lib::engine::common::sysproxy] Proxy unset");
  const auto released = log.find(":" + std::to_string(port) + " released");
  const auto done = log.find("[INFO][quorlet_sing_box_lib::commands::shell] Application stopped successfully.");
  const auto exit = log.find("[exit] RunEvent::Exit fired, performing final proxy cleanup");
  for (auto at : {quitting, stop, unset, released, done, exit}) ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(quitting, stop);
  EXPECT_LT(stop, unset);
  EXPECT_LT(unset, released);
  EXPECT_LT(released, done);
  EXPECT_LT(done, exit);
  EXPECT_EQ(count(log, "Quitting application..."), 1u) << log;
  // A stop logs its entry and its return; one entry line means one stop.
  EXPECT_EQ(count(log, "is_stopping_before="), 1u) << log;
}

// Ctrl+C in the terminal the application was started from, while connected:
// SIGINT reaches the whole job at once, the core and the web processes with
// the application, so the core's own end races the quit. Repeated, since
// what goes wrong on the way out goes wrong in only some exits: each must
// end with status 0 (not an abort from a corrupted heap), the desktop proxy
// off and no core behind. VARNOX_SIGNAL_EXITS sets how many, for long runs
// of a sanitizer build.
TEST_F(QuitDisplay, ManyCtrlCExitsWhileConnectedEachEndCleanly) {
  const char* wanted = std::getenv("VARNOX_SIGNAL_EXITS");
  const int exits = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 12;
  Profile profile;
  const auto port = free_port();
  profile.write_core_config(port);
  for (int i = 0; i < exits; ++i) {
    SCOPED_TRACE("exit " + std::to_string(i + 1) + " of " + std::to_string(exits));
    auto app = connect(profile, "SystemProxy", {}, /*own_process_group=*/true);
    const int core = profile.core_pid();
    ASSERT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'manual'");
    ASSERT_EQ(::kill(-app->pid(), SIGINT), 0);
    const auto status = app->wait_exit(60s);
    ASSERT_EQ(status, 0) << app->output() << profile.log();
    EXPECT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'none'") << profile.log();
    ASSERT_TRUE(eventually([&] { return !process_alive(core); })) << "the core outlived the quit";
    ASSERT_TRUE(eventually([&] { return !listening(port); }));
  }
}

// Killed outright, the application cannot clear the desktop proxy, but its
// core ends with it (a parent-death signal), so nothing serves on the port
// the desktop points at; the next start switches that stale proxy off.
TEST_F(QuitDisplay, AfterSigkillTheCoreEndsWithTheAppAndTheNextStartSwitchesTheStaleProxyOff) {
  Profile profile;
  const auto port = free_port();
  profile.write_core_config(port);
  int core = 0;
  {
    auto app = connect(profile, "SystemProxy");
    core = profile.core_pid();
    ASSERT_TRUE(process_alive(core));
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_EQ(app->wait_exit(10s), 128 + SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(core); })) << "the core outlived the killed application";
  EXPECT_TRUE(eventually([&] { return !listening(port); }));
  ASSERT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'manual'");

  AppProcess app(bus_, {profile.home(), {}, profile.env()});
  const std::string repaired = "[INFO][quorlet_sing_box_lib::app::setup] [startup] desktop proxy pointed at 127.0.0.1:" +
                               std::to_string(port) +
                               ", where nothing listens: left on by an earlier run that did not quit cleanly; "
                               "switched it off";
  ASSERT_TRUE(eventually([&] { return profile.log().find(repaired) != std::string::npos; })) << profile.log();
  EXPECT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(count(profile.log(), repaired), 1u);
  EXPECT_TRUE(eventually([&] { return profile.log().find("[startup] window visible=Ok(true)") != std::string::npos; }));
  app.op({{"op", "menu"}, {"item", "quit"}});
  ASSERT_EQ(app.wait_exit(20s), 0) << app.output();
  EXPECT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'none'");
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat, counted after the parenthesised command name).
std::uint64_t start_time_of(int pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 21; ++i) fields >> field;
  std::uint64_t start = 0;
  fields >> start;
  return start;
}

// A core that an earlier run left serving (a run killed before its core had
// a parent-death signal) kept the desktop working through a stale proxy:
// the start-up check saw "something listens" and left it on, and the tray's
// quit then left both. Now that core is stopped first, as the earlier run's
// note names it, and the proxy that pointed at it is switched off.
TEST_F(QuitDisplay, AnEarlierRunsCoreStillServingIsStoppedAtStartAndItsProxySwitchedOff) {
  Profile profile;
  const auto port = free_port();
  profile.write_core_config(port);
  const std::string core_path = (install_dir() / "sing-box").string();
  const pid_t core = ::fork();
  if (core == 0) {
    ::setsid();
    ::execl(core_path.c_str(), core_path.c_str(), "run", "-c", profile.config().c_str(), "--disable-color",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(core, 0);
  leftover_cores_.push_back(core);
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  write(profile.home() / ".local/share/cloud.quorlet.varnox/core-process.json",
        json{{"pid", core}, {"start_time", start_time_of(core)}, {"exe", core_path}, {"uid", ::getuid()},
             {"run_pid", 1}}
            .dump());
  profile.set_gnome_proxy("127.0.0.1", port);

  AppProcess app(bus_, {profile.home(), {}, profile.env()});
  const std::string stopped = "[startup] stopped the core pid=" + std::to_string(core) +
                              " that an earlier run left serving on our ports";
  ASSERT_TRUE(eventually([&] { return profile.log().find(stopped) != std::string::npos; })) << profile.log();
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(core, &status, WNOHANG) == core; })) << "the earlier core still runs";
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  EXPECT_TRUE(eventually([&] { return profile.gnome("org.gnome.system.proxy", "mode") == "'none'"; })) << profile.log();
  // The line is written once the proxy is off, so it may come a moment after.
  EXPECT_TRUE(eventually([&] {
    return profile.log().find(", where nothing listens: left on by an earlier run that did not quit cleanly; switched it off") !=
           std::string::npos;
  })) << profile.log();
  app.op({{"op", "menu"}, {"item", "quit"}});
  ASSERT_EQ(app.wait_exit(20s), 0) << app.output();
  EXPECT_EQ(profile.gnome("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_FALSE(listening(port));
}

TEST_F(QuitDisplay, ADesktopProxyThatIsNotOursSurvivesStartAndQuit) {
  struct Case {
    const char* name;
    std::optional<std::string> desktop;
    std::string host;
    bool our_port;
  };
  const Case cases[] = {{"GNOME, another host on our port", std::nullopt, "10.1.2.3", true},
                        {"KDE, 127.0.0.1 on another port", std::string("KDE"), "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile(c.desktop);
    const auto port = free_port();
    profile.write_core_config(port);
    // Nothing listens on either port: only the address tells ours from theirs.
    const std::uint16_t proxy_port = c.our_port ? port : free_port();
    if (c.desktop) {
      profile.set_kde_proxy(c.host, proxy_port);
    } else {
      profile.set_gnome_proxy(c.host, proxy_port);
    }
    const std::string before = read(profile.settings_file());
    ASSERT_NE(before.find(c.host), std::string::npos) << before;

    AppProcess app(bus_, {profile.home(), {}, profile.env()});
    // The start-up check has read the proxy (its last read is the bypass list).
    const std::string last_read = c.desktop ? "--key NoProxyFor" : "gsettings get org.gnome.system.proxy ignore-hosts";
    ASSERT_TRUE(eventually([&] { return profile.tool_runs().find(last_read) != std::string::npos; }))
        << profile.tool_runs();
    app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
    app.op({{"op", "menu"}, {"item", "quit"}});
    ASSERT_EQ(app.wait_exit(20s), 0) << app.output();

    EXPECT_EQ(read(profile.settings_file()), before);
    const auto runs = profile.tool_runs();
    EXPECT_EQ(runs.find("gsettings set"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("kwriteconfig5"), std::string::npos) << runs;
    EXPECT_EQ(profile.log().find("[startup] desktop proxy"), std::string::npos) << profile.log();
  }
}

TEST_F(QuitDisplay, SigtermInTunModeStopsTheHelperWithTheCapturedDns) {
  ASSERT_EQ(::geteuid(), 0u) << "the stand-in pkexec runs the helper as root";
  Profile profile;
  testlib::TempDir privileged;
  const auto exec_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(privileged.path(), exec_perms);
  testlib::write_tun_stubs(privileged.path(), {"192.168.1.1", "8.8.8.8"});
  fs::create_directories(privileged / "run");
  fs::permissions(privileged / "run", fs::perms::owner_all);
  const auto port = free_port();
  profile.write_core_config(port, /*tun=*/true);

  const char* path = std::getenv("PATH");
  auto app = connect(profile, "TunProxy",
                     {{"PATH", (privileged / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                      {"VARNOX_TEST_DIR", privileged.path().string()},
                      {"VARNOX_TEST_HELPER", (install_dir() / "varnox-tun-helper").string()},
                      {"VARNOX_HELPER_TOOL_DIR", (privileged / "tools").string()},
                      {"VARNOX_HELPER_RUNTIME_DIR", (privileged / "run").string()}});
  ASSERT_NE(read(privileged / "pkexec.log").find("start-tun"), std::string::npos) << read(privileged / "pkexec.log");
  const int core = profile.core_pid();
  ASSERT_TRUE(process_alive(core));

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  ASSERT_EQ(app->wait_exit(30s), 0) << app->output() << profile.log();

  // The interface's DNS servers from before the connection go back to the
  // helper, which puts them back; the helper also ends the core.
  EXPECT_NE(read(privileged / "pkexec.log").find("/usr/lib/Varnox/varnox-tun-helper stop-tun eth0 192.168.1.1 8.8.8.8\n"),
            std::string::npos)
      << read(privileged / "pkexec.log");
  EXPECT_TRUE(eventually([&] { return !process_alive(core); })) << "the TUN core outlived the quit";
  EXPECT_TRUE(eventually([] { return !listening(9191); }));
  const auto log = profile.log();
  EXPECT_NE(log.find("Application stopped successfully."), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to stop TUN process"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnox::testing
