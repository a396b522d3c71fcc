/*
 * Builds a private directory tree for a test, points the environment, the log and the application
 * paths into it, and undoes this afterwards. Commands block the calling thread, while events come
 * in through a callback to a mutex-guarded recorder; tests then look at the engine state, the log
 * file and the JSON files that cores write under root_. The handle, the recorder and the process
 * record outlive a single test, so SetUp prepares them anew. TearDown has to end the cores and
 * wait for their monitors before it takes away the log and the emitter they report to.
 */
#include "engine_fixture.hpp"

#include <cstring>
#include <memory>

#include "core/app_data.hpp"
#include "core/engine_control.hpp"
#include "core/process_manager.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/linux/dns_override.hpp"
#include "platform/child_process.hpp"
#include "platform/log_setup.hpp"
#include "platform/runtime.hpp"
#include "testlib/own_network.hpp"
#include "testlib/tun_stubs.hpp"

namespace varnox::testing {
namespace {

namespace fs = std::filesystem;

// The engine's control port is fixed at 9191, so this binary takes a network
// namespace of its own (loopback only) when it can, before any thread runs;
// other suites running at the same time then cannot collide on that port.
[[maybe_unused]] const bool kOwnNetwork = varnox::testlib::take_own_network();

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

}  // namespace

// Allocated once and not deleted, so no destructor runs at process exit under a thread that still
// refers to the handle.
platform::AppHandle& EngineLifecycle::app() {
  static auto* handle = new platform::AppHandle();
  return *handle;
}

// Saves the old value before changing it, with nullopt standing for "was not set". Setting a name
// twice saves two entries: PATH going A, B, C leaves A and B in the list, and TearDown, walking
// backwards, restores B and then A.
void EngineLifecycle::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void EngineLifecycle::SetUp() {
  ASSERT_EQ(::geteuid(), 0u) << "the TUN path runs the helper as root";
  ASSERT_FALSE(core_testing::listening(9191)) << "port 9191 is taken; the engine needs it";
  for (const char* d : {"config", "logs", "applog", "bin", "tools", "run", "xdg"}) fs::create_directories(root_ / d);
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_ / "run").c_str(), 0700);
  testlib::write_tun_stubs(root_.path(), {"192.168.1.1", "8.8.8.8"});

  const char* path = std::getenv("PATH");
  // The stub directory comes first, so its tools shadow the real ones, while anything without a
  // stub is still found further along.
  set_env("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  set_env("VARNOX_TEST_DIR", root_.path().string());
  set_env("VARNOX_TEST_HELPER", std::string(VARNOX_TUN_HELPER_PATH));
  set_env("VARNOX_HELPER_TOOL_DIR", (root_ / "tools").string());
  set_env("VARNOX_HELPER_RUNTIME_DIR", (root_ / "run").string());
  // With the keyfile backend chosen below, gsettings keeps its values under this directory, so
  // tests leave the machine's own desktop settings alone.
  set_env("XDG_CONFIG_HOME", (root_ / "xdg").string());
  set_env("GSETTINGS_BACKEND", "keyfile");
  set_env("XDG_CURRENT_DESKTOP", std::nullopt);
  set_env("KDE_SESSION_VERSION", std::nullopt);
  set_env("APPIMAGE", std::nullopt);

  log::LogConfig config;
  config.directory = root_ / "applog";
  config.to_stdout = false;
  log::configure(config);

  platform::AppPaths paths;
  paths.config_dir = root_ / "config";
  paths.log_dir = log_dir_ = root_ / "logs";
  paths.data_dir = paths.local_data_dir = root_ / "data";
  app().set_paths(paths);
  app().manage(std::make_shared<engine::EngineStateCell>());
  app().manage(std::make_shared<core::AppData>());
  {
    std::lock_guard lock(recorder().mutex);
    recorder().events.clear();
  }
  app().set_page_emitter([](std::string_view event, const json& payload) -> VoidResult {
    std::lock_guard lock(recorder().mutex);
    recorder().events.emplace_back(std::string(event), payload);
    return {};
  });
  // The process record is global rather than part of the handle, so a mode or pid left by an
  // earlier test would otherwise show up in this one.
  core::acquire()->reset();
  engine::set_dns_override(std::nullopt);
  config_path_ = root_ / "config" / "config.json";
  mixed_port_ = core_testing::free_port();
}

// Compares line counts in the log instead of joining threads: after two starts it waits until two
// "intent=" lines exist. With no core started, 0 >= 0 passes at once.
void EngineLifecycle::wait_for_monitors() {
  // Every core started in the test must have been handled to its end.
  const auto attached = [&] { return log_count("monitor attached pid="); };
  const auto finished = [&] { return log_count("[monitor] intent="); };
  EXPECT_TRUE(core_testing::eventually([&] { return finished() >= attached(); }, 15s))
      << "a monitor is still running:\n" << log_text();
}

void EngineLifecycle::TearDown() {
  // GoogleTest calls TearDown even when an ASSERT in SetUp has failed, so a run without root
  // arrives here too and has no cores to end.
  if (::geteuid() == 0) {
    if (core::pm_snapshot().mode) stop();
    // Cores that survived a stop (tests make some ignore SIGTERM).
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      const auto name = entry.path().filename().string();
      // Only state files named "core-*.json" are considered, so a name given to write_config must
      // begin with "core-" for its core to be killed here.
      if (name.rfind("core-", 0) != 0 || entry.path().extension() != ".json") continue;
      // With exceptions off, a half-written file parses to a discarded value, which is not an
      // object and is passed over.
      auto s = json::parse(read(entry.path()), nullptr, false);
      if (s.is_object() && s.contains("pid")) ::kill(s["pid"].get<int>(), SIGKILL);
    }
    wait_for_monitors();
    // SetUp of the next test asserts that this port is free, so the wait belongs here.
    EXPECT_TRUE(core_testing::eventually([] { return !core_testing::listening(9191); }, 5s));
  }
  log::reset();
  app().set_page_emitter(nullptr);
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void EngineLifecycle::write_config(const std::string& core, json knobs, bool tun) {
  // Overwrites any state_file the caller put in the knobs; core_state and the TearDown sweep both
  // rely on this location.
  knobs["state_file"] = (root_ / (core + ".json")).string();
  json inbounds = json::array();
  if (tun) inbounds.push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}});
  inbounds.push_back({{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port_}});
  json config = {{"inbounds", inbounds},
                 {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                 {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s3"}}}}},
                 {"__test", knobs}};
  core_testing::write_file(config_path_, config.dump(2));
}

// config_path_ is read at the call, so a test can point it at another file between two starts.
VoidResult EngineLifecycle::start(engine::ProxyMode mode) {
  return platform::Runtime::get().block_on(core::start(app(), config_path_.string(), mode));
}
void EngineLifecycle::stop() { platform::Runtime::get().block_on(core::stop(app())); }
Result<std::string> EngineLifecycle::reload() { return platform::Runtime::get().block_on(core::reload_config(app())); }

// Each of these accessors takes its own snapshot, so two calls in a row may fall on either side of
// a transition.
std::string EngineLifecycle::state_kind() const { return std::string(engine::snapshot(app()).kind()); }
std::uint64_t EngineLifecycle::state_epoch() const { return engine::snapshot(app()).epoch; }
json EngineLifecycle::state_json() const { return json::parse(engine::snapshot(app()).to_json().dump()); }
bool EngineLifecycle::wait_kind(const std::string& kind, std::chrono::milliseconds limit) const {
  return core_testing::eventually([&] { return state_kind() == kind; }, limit);
}

json EngineLifecycle::core_state(const std::string& core) const {
  // Text that is not yet complete JSON gives a discarded value instead of an exception.
  return json::parse(read(root_ / (core + ".json")), nullptr, false);
}

std::string EngineLifecycle::log_text() const { return read(root_ / "applog" / std::string(log::kLogFileName)); }
std::size_t EngineLifecycle::log_count(const std::string& needle) const {
  const std::string text = log_text();
  std::size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Returns a copy made under the lock, so callers can walk it while further events arrive.
std::vector<std::pair<std::string, json>> EngineLifecycle::events() const {
  std::lock_guard lock(recorder().mutex);
  return recorder().events;
}
std::vector<json> EngineLifecycle::payloads(const std::string& event) const {
  std::vector<json> found;
  for (const auto& [name, payload] : events())
    if (name == event) found.push_back(payload);
  return found;
}

std::string EngineLifecycle::gsettings(const std::string& schema, const std::string& key) const {
  auto run = platform::run_to_completion({"gsettings", {"get", schema, key}});
  // The error takes the place of the value, so a failed comparison prints why the tool did not
  // run.
  if (!run) return "<" + run.error() + ">";
  std::string text = run->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string EngineLifecycle::today_core_log() const {
  const auto t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return read(log_dir_ / ("sing-box-" + std::string(date) + ".log"));
}

}  // namespace varnox::testing
