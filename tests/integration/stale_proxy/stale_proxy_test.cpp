// The start-up repair of a stale desktop proxy: which proxies it clears and
// which it leaves alone, with the real desktop tools.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "app/stale_proxy.hpp"
#include "core/desktop_proxy.hpp"
#include "core/earlier_core.hpp"
#include "core/process_manager.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/log_setup.hpp"
#include "sysproxy/sysproxy.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/listener_process.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::app {
namespace {

using sysproxy::Sysproxy;

// A loopback port: listening while the object lives, or merely reserved
// (bound, not listening) so nothing else takes it during the test.
class Port {
 public:
  explicit Port(bool listen) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listen && ::listen(fd_, 8) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot bind on loopback");
    number_ = ntohs(address.sin_port);
  }
  ~Port() { ::close(fd_); }
  std::uint16_t number() const { return number_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t number_ = 0;
};

constexpr const char* kRepaired = "[INFO][quorlet_sing_box_lib::app::setup] [startup] desktop proxy pointed at 127.0.0.1:";
constexpr const char* kLeftOn = "where something listens (a core of an earlier run?); left on";

struct Case {
  const char* name;
  const char* desktop;  // XDG_CURRENT_DESKTOP, or null for GNOME
  bool enabled;
  const char* host;
  bool our_port;        // the mixed port of config.json, else another one
  bool listening;       // something listens on the proxy's port
  bool engine_has_core;  // this launch already recorded a core
  bool cleared;
  const char* line;     // expected log text, or null for no line of ours
};

// Where a start-up repair runs: a folder of its own for config.json, the
// data and the log, the desktop's environment (`desktop` is
// XDG_CURRENT_DESKTOP, null for GNOME) with GSettings in a key file there,
// and an app whose paths point into it.
struct Startup {
  testlib::TempDir dir;
  testlib::EnvGuard env;
  platform::AppHandle app;

  explicit Startup(const char* desktop) {
    env.set("XDG_CONFIG_HOME", (dir / "xdg").string())
        .set("GSETTINGS_BACKEND", "keyfile")
        .set("XDG_CURRENT_DESKTOP", desktop ? std::optional<std::string>(desktop) : std::nullopt)
        .set("KDE_SESSION_VERSION", std::nullopt)
        .set("APPIMAGE", std::nullopt);
    log::LogConfig log_config;
    log_config.directory = dir / "logs";
    log_config.to_stdout = false;
    log::configure(log_config);
    platform::AppPaths paths;
    paths.config_dir = dir / "config";
    paths.local_data_dir = dir / "data";
    app.set_paths(paths);
    app.manage(std::make_shared<engine::EngineStateCell>());
  }

  // config.json with its mixed inbound on `port`.
  void write_config(std::uint16_t port) {
    dir.write("config/config.json", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)" + std::to_string(port) + "}]}");
  }

  std::string log_text() const { return testlib::TempDir::read(dir / "logs/Varnox.log"); }
};

TEST(StaleDesktopProxy, OnlyOursWithNothingListeningIsSwitchedOff) {
  const Case cases[] = {
      {"ours, nothing listens", nullptr, true, "127.0.0.1", true, false, false, true, kRepaired},
      {"ours on KDE, nothing listens", "KDE", true, "127.0.0.1", true, false, false, true, kRepaired},
      {"ours, an orphan core listens", nullptr, true, "127.0.0.1", true, true, false, false, kLeftOn},
      {"another host", nullptr, true, "10.1.2.3", true, false, false, false, nullptr},
      {"another port on KDE", "KDE", true, "127.0.0.1", false, false, false, false, nullptr},
      {"switched off already", nullptr, false, "127.0.0.1", true, false, false, false, nullptr},
      {"a core of this launch owns it", nullptr, true, "127.0.0.1", true, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Startup startup(c.desktop);
    Port mixed(c.listening && c.our_port);
    Port other(c.listening && !c.our_port);
    startup.write_config(mixed.number());
    const Sysproxy before{c.enabled, c.host, c.our_port ? mixed.number() : other.number(), "localhost,127.0.0.1"};
    ASSERT_TRUE(before.set_system_proxy());
    if (c.engine_has_core) core::acquire()->mode = engine::ProxyMode::SystemProxy;

    repair_stale_desktop_proxy(startup.app);
    core::acquire()->reset();
    log::reset();

    auto after = Sysproxy::get_system_proxy();
    ASSERT_TRUE(after) << after.error().message();
    if (c.cleared || !before.enable) {
      // Off; what a switched-off desktop proxy reads back as host and port is the proxy library's own rule.
      EXPECT_FALSE(after->enable);
    } else {
      EXPECT_EQ(*after, before);  // untouched
    }
    const auto text = startup.log_text();
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("[startup] desktop proxy"), std::string::npos) << text;
    }
    if (c.cleared) {
      EXPECT_NE(text.find(std::string(kRepaired) + std::to_string(mixed.number()) +
                          ", where nothing listens: left on by an earlier run that did not quit cleanly; switched it off"),
                std::string::npos)
          << text;
    }
  }
}

// A process of ours that listens on `port` until it is killed (testlib's
// listener), killed and reaped with the object.
class ListenerProcess {
 public:
  explicit ListenerProcess(std::uint16_t port) : pid_(testlib::start_listener(port).pid) {}
  ~ListenerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)ended(std::chrono::seconds(5));
  }
  pid_t pid() const { return pid_; }
  bool bound() const { return pid_ > 0; }
  // Reaps it once it has ended; false when it still runs after `limit`.
  bool ended(std::chrono::milliseconds limit) {
    if (reaped_) return true;
    for (auto waited = std::chrono::milliseconds(0); waited <= limit; waited += std::chrono::milliseconds(20)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return reaped_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A free loopback port (bound and released at once).
std::uint16_t free_port() {
  Port port(false);
  return port.number();
}

struct EarlierCoreCase {
  const char* name;
  bool noted;             // a note of the process was left
  bool by_earlier_run;    // by an earlier run (else by this run itself)
  bool same_start_time;   // the note still describes the process at that pid
  bool on_our_port;       // it listens on the mixed port (else on another one)
  bool stopped;
  bool proxy_cleared;
  bool note_kept;         // the note stays only while the noted core runs on
};

// The core an earlier run left serving on our ports is stopped before the
// desktop-proxy repair, so the repair clears the proxy that pointed at it;
// a process that is not certainly that core is never touched.
TEST(StaleDesktopProxy, AnEarlierRunsCoreOnOurPortsIsStoppedBeforeTheRepair) {
  const EarlierCoreCase cases[] = {
      {"the noted core still serves", true, true, true, true, true, true, false},
      {"another process took the noted pid", true, true, false, true, false, false, false},
      {"the noted core listens elsewhere", true, true, true, false, false, true, true},
      {"a core this run started and noted", true, false, true, true, false, false, true},
      {"no note", false, true, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Startup startup(nullptr);
    auto& dir = startup.dir;
    auto& app = startup.app;
    const std::uint16_t mixed = free_port();
    ListenerProcess core(c.on_our_port ? mixed : free_port());
    ASSERT_TRUE(core.bound());
    startup.write_config(mixed);
    const Sysproxy before{true, "127.0.0.1", mixed, "localhost,127.0.0.1"};
    ASSERT_TRUE(before.set_system_proxy());
    if (c.noted) {
      core::remember_core(app, static_cast<std::uint32_t>(core.pid()));
      auto note = nlohmann::json::parse(testlib::TempDir::read(dir / "data/core-process.json"));
      ASSERT_EQ(note["run_pid"], ::getpid());
      if (c.by_earlier_run) note["run_pid"] = ::getpid() + 1;
      if (!c.same_start_time) note["start_time"] = note["start_time"].get<std::uint64_t>() + 1;
      dir.write("data/core-process.json", note.dump());
    }

    // As at start-up: the note is read before anything starts.
    stop_earlier_core_then_repair(app, core::read_core_of_earlier_run(app));
    log::reset();

    EXPECT_EQ(core.ended(std::chrono::milliseconds(c.stopped ? 3000 : 300)), c.stopped);
    auto after = Sysproxy::get_system_proxy();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(!after->enable, c.proxy_cleared);
    const auto text = startup.log_text();
    EXPECT_EQ(text.find("[startup] stopped the core pid=" + std::to_string(core.pid()) +
                        " that an earlier run left serving on our ports") != std::string::npos,
              c.stopped)
        << text;
    EXPECT_EQ(std::filesystem::exists(dir / "data/core-process.json"), c.note_kept);
  }
}

// The repair races a start: it has found the desktop proxy stale and is
// writing its clear when a start records its core and sets the proxy for its
// launch (to the same address: the mixed port). The start's set must land
// after the repair's clear, never under it, or the running core is left
// with the desktop proxy off.
TEST(StaleDesktopProxy, TheRepairNeverUndoesTheSetOfAStartThatRacedIt) {
  Startup startup(nullptr);
  const std::uint16_t mixed = free_port();
  startup.write_config(mixed);
  const Sysproxy stale{true, "127.0.0.1", mixed, "localhost,127.0.0.1"};
  ASSERT_TRUE(stale.set_system_proxy());
  // The first write through gsettings (the repair's clear) waits, 10 s at
  // most, until the test lets it go.
  const auto held = startup.dir / "held";
  const auto go = startup.dir / "go";
  std::filesystem::create_directories(startup.dir / "bin");
  {
    std::ofstream stub(startup.dir / "bin/gsettings");
    stub << "#!/bin/sh\n"
         << "if [ \"$1\" = set ] && mkdir '" << held.string() << "' 2>/dev/null; then\n"
         << "  i=0; while [ $i -lt 200 ] && [ ! -e '" << go.string() << "' ]; do sleep 0.05; i=$((i+1)); done\n"
         << "fi\n"
         << "exec /usr/bin/gsettings \"$@\"\n";
  }
  std::filesystem::permissions(startup.dir / "bin/gsettings", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  startup.env.set("PATH", (startup.dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  std::thread repair([&] { repair_stale_desktop_proxy(startup.app); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(held) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(held)) << startup.log_text();

  // The start, as it launches: its Start transition, its record, its set.
  const std::uint64_t launch = core::confirm_start(core::claim_start());
  (void)core::settle_launch(launch);
  {
    auto record = core::acquire();
    record->mode = engine::ProxyMode::SystemProxy;
    record->launch = launch;
  }
  std::atomic<bool> set_done{false};
  VoidResult set;
  std::thread start([&] {
    set = core::set_desktop_proxy_for(startup.app, launch);
    set_done = true;
  });
  // A set that nothing orders after the repair runs now; give it the time.
  for (int i = 0; i < 150 && !set_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(go).put('\n');
  repair.join();
  start.join();
  core::acquire()->reset();
  log::reset();

  EXPECT_TRUE(set) << set.error();
  auto after = Sysproxy::get_system_proxy();
  // The launch's set ends with it, as its stop would clear it, so that the
  // repairs of the tests that follow are not skipped for it.
  (void)core::clear_desktop_proxy_for(startup.app, launch);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->enable) << "the repair switched off the proxy of the start that raced it";
  EXPECT_EQ(after->host, "127.0.0.1");
  EXPECT_EQ(after->port, mixed);
}

}  // namespace
}  // namespace varnox::app
