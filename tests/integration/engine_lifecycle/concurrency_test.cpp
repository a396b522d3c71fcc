// Starts and stops that overlap: a stop that comes while a start is still
// launching, and many start and stop commands at once. Whatever the order,
// once everything has answered no core of ours may be left unrecorded, and
// the desktop proxy must match the engine state.
#include <dirent.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine/linux/dns_override.hpp"
#include "platform/child_process.hpp"
#include "platform/runtime.hpp"
#include "testlib/listener_process.hpp"
#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;

std::string core_beside_us() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sing-box").string(); }

// Every live stand-in core started from beside this binary, by the
// executable of the process (zombies, already dead, have none).
std::vector<int> live_cores() {
  std::vector<int> pids;
  const std::string core = core_beside_us();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string() == core) pids.push_back(std::stoi(name));
  }
  return pids;
}

void kill_all_cores() {
  for (int pid : live_cores()) ::kill(pid, SIGKILL);
  core_testing::eventually([] { return live_cores().empty(); }, 5s);
}

// Ends every stand-in core when the test ends, passed or failed: a core left
// running by a fault under test must not outlive the test.
struct KillCoresAtEnd {
  ~KillCoresAtEnd() { kill_all_cores(); }
};

// A stand-in `tool` first on PATH whose first run makes the folder `held`
// and then waits (10 s at most) until `released` exists, before it runs the
// shell line `then`; later runs go straight to `then`.
void hold_first_run(const std::filesystem::path& bin, const std::string& tool, const std::filesystem::path& held,
                    const std::filesystem::path& released, const std::string& then) {
  core_testing::write_file(bin / tool,
                           "#!/bin/sh\n"
                           "PATH=/usr/bin:/bin\n"
                           "if mkdir '" + held.string() + "' 2>/dev/null; then\n"
                           "  i=0\n"
                           "  while [ $i -lt 200 ] && [ ! -e '" + released.string() + "' ]; do sleep 0.05; i=$((i+1)); done\n"
                           "fi\n" + then + "\n",
                           0755);
}

const std::string kCapturedDns = "printf 'IP4.DNS[1]:192.168.1.1\\nIP4.DNS[2]:8.8.8.8\\n'";

// A stop that comes while a TUN start still captures the DNS servers: the
// stand-in nmcli holds the capture until the stop has returned. The stop
// wins: no TUN core is left running, DNS is not left on the gateway, and the
// engine stays idle.
TEST_F(EngineLifecycle, AStopDuringATunStartsDnsCaptureIsNotLost) {
  KillCoresAtEnd cleanup;
  write_config("core-tun-held", json::object(), /*tun=*/true);
  const auto held = root_ / "nmcli-held";
  const auto released = root_ / "stop-returned";
  hold_first_run(root_ / "bin", "nmcli", held, released, kCapturedDns);
  VoidResult answer;
  std::thread starting([&] { answer = start(ProxyMode::TunProxy); });
  ASSERT_TRUE(core_testing::eventually([&] { return std::filesystem::exists(held); })) << log_text();
  stop();
  core_testing::write_file(released, "", 0644);
  starting.join();
  EXPECT_TRUE(answer) << answer.error();

  // Give a core that was launched anyway the time to bind (the helper's
  // start and the stand-in core take well under this).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(state_kind(), "idle") << log_text();
  EXPECT_FALSE(core_testing::listening(9191)) << log_text();
  EXPECT_FALSE(core_testing::listening(mixed_port_));
  EXPECT_TRUE(live_cores().empty());
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  EXPECT_EQ(engine::take_dns_override(), std::nullopt);
  // DNS was either never pointed at the gateway, or pointed back since.
  const std::string calls = read(root_ / "tools" / "calls.log");
  const auto pointed = calls.find("resolvectl dns eth0 172.19.0.1\n");
  if (pointed != std::string::npos) {
    EXPECT_NE(calls.find("resolvectl dns eth0 192.168.1.1 8.8.8.8\n", pointed), std::string::npos) << calls;
  }
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
}

// A start that waits for its turn behind another (a TUN start held in its
// DNS capture) when the user disconnects: the stop cancels it, so it never
// connects after the stop: no core, no desktop proxy, the engine idle.
TEST_F(EngineLifecycle, AStopCancelsTheStartWaitingItsTurnSoNothingConnectsAfterIt) {
  KillCoresAtEnd cleanup;
  write_config("core-queued", json::object(), /*tun=*/true);
  const auto held = root_ / "nmcli-held";
  const auto released = root_ / "stop-returned";
  hold_first_run(root_ / "bin", "nmcli", held, released, kCapturedDns);
  VoidResult tun_answer;
  VoidResult queued_answer;
  std::thread tun([&] { tun_answer = start(ProxyMode::TunProxy); });
  ASSERT_TRUE(core_testing::eventually([&] { return std::filesystem::exists(held); })) << log_text();
  std::thread queued([&] { queued_answer = start(ProxyMode::SystemProxy); });
  // Its entry line is written once it is in the line.
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("mode=SystemProxy state=") == 1; })) << log_text();
  stop();
  EXPECT_EQ(state_kind(), "idle");
  core_testing::write_file(released, "", 0644);
  tun.join();
  queued.join();
  EXPECT_TRUE(tun_answer) << tun_answer.error();
  EXPECT_TRUE(queued_answer) << queued_answer.error();

  // Both have answered: neither launches anything any more.
  EXPECT_EQ(state_kind(), "idle") << log_text();
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
  EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); })) << log_text();
  EXPECT_EQ(log_count("[sing-box] spawned pid="), 0u) << log_text();
  EXPECT_EQ(log_count("Proxy set to"), 0u) << log_text();
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(engine::take_dns_override(), std::nullopt);
}

// A stop (the quit runs the same one) that comes while a start still frees
// its ports, here held in `fuser`: the start gives up before its Start
// transition, so nothing is launched once the port is free.
TEST_F(EngineLifecycle, AStartStillFreeingItsPortsGivesUpWhenAStopComes) {
  KillCoresAtEnd cleanup;
  write_config("core-after-cleanup");
  const pid_t squatter = testlib::start_listener(mixed_port_).pid;
  ASSERT_GT(squatter, 0);
  const auto held = root_ / "fuser-held";
  const auto released = root_ / "stop-returned";
  hold_first_run(root_ / "bin", "fuser", held, released, "exec /usr/bin/fuser \"$@\"");
  VoidResult answer;
  std::thread starting([&] { answer = start(ProxyMode::SystemProxy); });
  ASSERT_TRUE(core_testing::eventually([&] { return std::filesystem::exists(held); })) << log_text();
  stop();
  core_testing::write_file(released, "", 0644);
  starting.join();
  EXPECT_TRUE(answer) << answer.error();
  // The squatter was killed by the clean-up that had begun; nothing after it.
  EXPECT_EQ(::waitpid(squatter, nullptr, 0), squatter);
  EXPECT_EQ(state_kind(), "idle") << log_text();
  EXPECT_EQ(log_count("[sing-box] spawned pid="), 0u) << log_text();
  EXPECT_EQ(log_count("Proxy set to"), 0u) << log_text();
  EXPECT_TRUE(live_cores().empty());
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
}

// Sends the commands to the runtime as the page sends them, `gap` apart and
// none waiting for the one before: each a start (SystemProxy) or a stop as
// `is_start` says. Waits up to `limit` for all to answer; returns how many
// never did.
std::size_t send_commands(platform::AppHandle& app, const std::string& path, const std::vector<bool>& is_start,
                          std::chrono::milliseconds gap, std::chrono::seconds limit) {
  std::atomic<std::size_t> left = is_start.size();
  auto& runtime = platform::Runtime::get();
  for (const bool starts : is_start) {
    runtime.spawn([](platform::AppHandle& app, std::string path, bool starts,
                     std::atomic<std::size_t>& left) -> asio::awaitable<void> {
      if (starts) {
        (void)co_await core::start(app, path, ProxyMode::SystemProxy);
      } else {
        co_await core::stop(app);
      }
      --left;
    }(app, path, starts, left));
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  (void)core_testing::eventually([&] { return left == 0; }, limit);
  return left;
}

// Fifty quick presses on the power tile, sent as the page sends them: one
// command every few milliseconds, none waiting for the one before. The line
// keeps only the last wish: the engine settles on what the last press asked
// for within seconds, launching and setting the desktop proxy only a few
// times instead of replaying every press.
TEST_F(EngineLifecycle, FiftyQuickPressesSettleOnTheLastOneWithoutReplayingTheRest) {
  KillCoresAtEnd cleanup;
  write_config("core-pressed", {{"bind_delay_ms", 1000}});
  struct Case {
    const char* name;
    std::vector<bool> presses;  // true: a start, false: a stop
    const char* settles;
  };
  std::vector<bool> starts_then_stop(49, true);
  starts_then_stop.push_back(false);
  std::vector<bool> starts_stop_starts(24, true);
  starts_stop_starts.push_back(false);
  starts_stop_starts.insert(starts_stop_starts.end(), 25, true);
  const Case cases[] = {{"49 starts, then a stop", starts_then_stop, "idle"},
                        {"24 starts, a stop, 25 starts", starts_stop_starts, "running"}};
  constexpr std::size_t kFewTurns = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sets_before = log_count("Proxy set to");
    const std::size_t spawns_before = log_count("[sing-box] spawned pid=");
    // Every press has its answer within seconds of the last one.
    const std::size_t unanswered = send_commands(app(), config_path_.string(), c.presses, 15ms, 20s);
    ASSERT_EQ(unanswered, 0u) << unanswered << " presses unanswered\n" << log_text();
    ASSERT_TRUE(core_testing::eventually([&] { return state_kind() != "starting"; }, 25s)) << log_text();
    EXPECT_EQ(state_kind(), c.settles) << log_text();
    if (state_kind() == "running") {
      EXPECT_TRUE(core_testing::eventually([] { return live_cores().size() == 1; }, 5s)) << log_text();
      EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    } else {
      EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); }, 5s)) << log_text();
      EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'");
    }
    // Replaying every press set the proxy and launched 49 times. How many
    // turns come round while the presses arrive depends on the machine's
    // pace (a loaded one launched 5 times), so the bound is far from 49 but
    // not tight.
    EXPECT_LE(log_count("Proxy set to") - sets_before, kFewTurns) << log_text();
    EXPECT_LE(log_count("[sing-box] spawned pid=") - spawns_before, kFewTurns) << log_text();
    stop();
    kill_all_cores();
  }
}

// Once every command has answered and the last start has been decided: a
// running engine has exactly its one recorded core and the desktop proxy on
// it; any other state has no core of ours at all and the desktop proxy off.
void expect_consistent_end(EngineLifecycle& test, const std::function<std::string()>& kind,
                           const std::function<std::string()>& proxy_mode, const std::function<std::string()>& log) {
  (void)test;
  ASSERT_TRUE(core_testing::eventually([&] { return kind() != "starting"; }, 25s)) << log();
  if (kind() == "running") {
    const auto cores = live_cores();
    ASSERT_EQ(cores.size(), 1u) << log();
    EXPECT_EQ(core::pm_snapshot().pid, static_cast<std::uint32_t>(cores[0]));
    EXPECT_EQ(proxy_mode(), "'manual'") << log();
  } else {
    EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); }, 5s)) << log();
    EXPECT_EQ(proxy_mode(), "'none'") << log();
  }
}

// Many start and stop commands at once, with a core that takes a second to
// bind, as rapid clicks on the power button give: no core may be lost from
// the record (the port clean-up cannot see a core that does not listen yet),
// and a stop's clear of the desktop proxy may not undo a newer start's set.
TEST_F(EngineLifecycle, ManyConcurrentStartsAndStopsLeaveNoCoreBehindAndTheDesktopProxyMatchingTheState) {
  KillCoresAtEnd cleanup;
  write_config("core-stress", {{"bind_delay_ms", 1000}});
  const auto proxy_mode = [&] { return gsettings("org.gnome.system.proxy", "mode"); };
  const auto kind = [&] { return state_kind(); };
  const auto log = [&] { return log_text(); };
  std::mt19937 random(20261218);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 49 commands, half starts, the last one issued a start.
    std::vector<bool> commands;
    for (int i = 0; i < 48; ++i) commands.push_back(random() % 2 == 0);
    commands.push_back(true);
    const std::size_t unanswered = send_commands(app(), config_path_.string(), commands, 0ms, 240s);
    ASSERT_EQ(unanswered, 0u) << unanswered << " commands never answered";
    expect_consistent_end(*this, kind, proxy_mode, log);

    // One more start brings it to running with one core and the proxy on.
    ASSERT_TRUE(start(ProxyMode::SystemProxy)) << log_text();
    ASSERT_TRUE(wait_kind("running", 10s)) << log_text();
    expect_consistent_end(*this, kind, proxy_mode, log);

    // And a stop leaves nothing of ours running.
    stop();
    EXPECT_EQ(state_kind(), "idle");
    expect_consistent_end(*this, kind, proxy_mode, log);
    kill_all_cores();
  }
}

// The app killed outright (or crashed): the core it started must not keep
// serving on our ports. A separate process starts the core as the app does
// and is then killed with SIGKILL.
TEST_F(EngineLifecycle, ACoreEndsWithTheAppThatStartedItWhenTheAppIsKilled) {
  KillCoresAtEnd cleanup;
  write_config("core-of-killed-app");
  const auto host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "engine_host";
  auto& runtime = platform::Runtime::get();
  auto spawned = platform::spawn_child({host.string(), {config_path_.string(), root_.path().string()}}, runtime.executor());
  ASSERT_TRUE(spawned) << spawned.error();
  std::string started;
  for (;;) {
    auto event = runtime.block_on(spawned->events.next());
    ASSERT_TRUE(event) << "the host ended before starting a core";
    ASSERT_NE(event->kind, platform::CommandEvent::Kind::Terminated) << "the host ended before starting a core";
    if (event->kind == platform::CommandEvent::Kind::Stdout && event->text.rfind("started ", 0) == 0) {
      started = event->text;
      break;
    }
    ASSERT_EQ(event->text.rfind("failed ", 0), std::string::npos) << event->text;
  }
  const int core = std::stoi(started.substr(8));
  ASSERT_GT(core, 0);
  ASSERT_TRUE(core_testing::eventually([] { return core_testing::listening(9191); })) << "the core never bound";
  ASSERT_EQ(live_cores(), std::vector<int>{core});
  // The running core is noted for a later run, in case this one is killed.
  const json note = json::parse(read(root_ / "host-data" / "core-process.json"), nullptr, false);
  EXPECT_EQ(note.value("pid", 0), core) << note;
  EXPECT_EQ(note.value("exe", ""), core_beside_us()) << note;

  ASSERT_TRUE(spawned->handle->kill());
  EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); })) << "the core outlived the killed app";
  EXPECT_TRUE(core_testing::eventually([&] { return !core_testing::listening(9191) && !core_testing::listening(mixed_port_); }));
  while (runtime.block_on(spawned->events.next())) {
  }
  kill_all_cores();
}

// The thread that every core is spawned from cannot be started (the process
// has no threads left): the start fails like any launch that fails, with the
// engine failed for that reason, instead of leaving by an exception after its
// Start transition with the engine starting for good.
TEST_F(EngineLifecycle, AStartWhoseSpawnerThreadCannotStartFailsCleanly) {
  write_config("core-never-spawned");
  const auto host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "engine_host";
  auto& runtime = platform::Runtime::get();
  platform::CommandSpec spec{host.string(), {config_path_.string(), root_.path().string()}};
  spec.env["LD_PRELOAD"] = std::string(VARNOX_NO_THREAD_SHIM);
  spec.env["VARNOX_TEST_NO_THREADS_OFF_MAIN"] = "1";
  auto spawned = platform::spawn_child(spec, runtime.executor());
  ASSERT_TRUE(spawned) << spawned.error();
  std::vector<std::string> lines;
  std::optional<platform::CommandEvent> ended;
  while (auto event = runtime.block_on(spawned->events.next())) {
    // Its own lines, not the log's (which goes to its standard output too).
    if (event->kind == platform::CommandEvent::Kind::Stdout && event->text.rfind("[", 0) != 0) lines.push_back(event->text);
    if (event->kind == platform::CommandEvent::Kind::Terminated) ended = event;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1) << "signal " << ended->signal.value_or(0);
  const std::vector<std::string> expected{"state failed", "failed spawn failed: Resource temporarily unavailable (os error 11)"};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(live_cores().empty());
}

// A stop that comes while a system-proxy reload waits for the core to
// rebind: the stop ends the core and unsets the desktop proxy, and the
// reload's re-apply that follows must not point the desktop at the dead
// port again (the stop's own pause outlasts the reload's).
TEST_F(EngineLifecycle, AStopDuringAReloadLeavesTheDesktopProxyUnset) {
  KillCoresAtEnd cleanup;
  write_config("core-reloaded");
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  ASSERT_TRUE(wait_kind("running")) << log_text();
  ASSERT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  Result<std::string> reloaded = Err("not run");
  std::thread reloading([&] { reloaded = reload(); });
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("sleeping 500ms for sing-box rebind") == 1; })) << log_text();
  stop();
  reloading.join();
  EXPECT_EQ(state_kind(), "idle");
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'") << log_text();
  EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); }));
}

// A stop that comes while a start is still ending the core it replaces (one
// that does not listen yet and ignores SIGTERM, so the start waits for it):
// the start launches nothing, and the desktop proxy that the replaced core's
// start had set is switched off, not left pointing at a port where nothing
// will listen.
TEST_F(EngineLifecycle, AStopWhileAStartReplacesASystemProxyCoreSwitchesTheDesktopProxyOff) {
  KillCoresAtEnd cleanup;
  write_config("core-replaced", {{"bind_delay_ms", 20000}, {"ignore_sigterm", true}});
  ASSERT_TRUE(start(ProxyMode::SystemProxy));
  ASSERT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  VoidResult answer;
  std::thread starting([&] { answer = start(ProxyMode::ManualProxy); });
  ASSERT_TRUE(core_testing::eventually([&] { return log_count("of an earlier start still runs; stopping it before spawning") == 1; }))
      << log_text();
  stop();
  starting.join();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(state_kind(), "idle") << log_text();
  EXPECT_NE(log_text().find("stopped before the launch; nothing launched"), std::string::npos) << log_text();
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'none'") << log_text();
  EXPECT_TRUE(core_testing::eventually([] { return live_cores().empty(); }));
  EXPECT_FALSE(core::pm_snapshot().mode.has_value());
}

}  // namespace
}  // namespace varnox::testing
