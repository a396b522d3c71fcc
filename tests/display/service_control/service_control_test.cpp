// The control API transport, the client's streams, ServiceControl and the
// status-changed listener in the real app under Xvfb, with the stand-in core
// on 127.0.0.1:9191. The app runs from a directory of its own with the
// stand-in core beside it; pkexec is a stand-in that runs the helper built
// with the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "page_session.hpp"
#include "testlib/temp_dir.hpp"
#include "testlib/tun_stubs.hpp"

namespace varnox::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef01234567";

// In the build tree rather than /tmp: the helper runs only a core on a
// mount without nosuid, beside its own executable.
const fs::path& install_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(VARNOX_BINARY_DIR) / "tests/display/service_control/install";
    fs::remove_all(d);
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    return d;
  }();
  return dir;
}

void write(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
  fs::permissions(file, perms);
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InstalledApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path dir = install_dir();
    fs::copy_file(fs::path(VARNOX_BINARY_DIR) / "src" / "varnox", dir / "varnox", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_SING_BOX_PATH, dir / "sing-box", fs::copy_options::overwrite_existing);
    // The helper runs only the core beside it, as the package installs them.
    fs::copy_file(VARNOX_TUN_HELPER_PATH, dir / "varnox-tun-helper", fs::copy_options::overwrite_existing);
    testlib::write_tun_stubs(dir, {"192.168.1.1"});
    ::setenv("VARNOX_APP", (dir / "varnox").c_str(), 1);
  }
};
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledApp);

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A stand-in core configuration: the mixed inbound, the control API with the
// secret, the node group and the test knobs.
json core_config(int mixed_port, const json& knobs = json::object(), bool tun = false) {
  json inbounds = json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}});
  if (tun) inbounds.push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", json::array({"172.19.0.1/30"})}});
  return json{{"log", {{"level", "info"}}},
              {"inbounds", inbounds},
              {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}},
                                         {{"type", "selector"}, {"tag", "DoreRudover"}, {"outbounds", json::array({"direct"})}}})},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", kSecret}}}}},
              {"__test", knobs}};
}

int free_port() {
  static int next = 27000 + (::getpid() % 1000) * 7;
  return next++;
}

// A stand-in core run by the test itself (for the transport checks).
class DirectCore {
 public:
  explicit DirectCore(const json& config) {
    file_ = dir_ / "config.json";
    write(file_, config.dump());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(FAKE_SING_BOX_PATH, "sing-box", "run", "-c", file_.c_str(), "--disable-color", nullptr);
      ::_exit(127);
    }
  }
  ~DirectCore() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  testlib::TempDir dir_;
  fs::path file_;
  pid_t pid_ = -1;
};

struct Home {
  testlib::TempDir dir;
  testlib::TempDir work;
  fs::path config_dir() const { return dir / ".config/cloud.quorlet.varnox"; }
  fs::path data_dir() const { return dir / ".local/share/cloud.quorlet.varnox"; }
  fs::path state_file() const { return work / "core-state.json"; }
  fs::path run_dir() const {
    fs::create_directories(work / "run");
    fs::permissions(work / "run", fs::perms::owner_all);
    return work / "run";
  }
  json core_state() const { return json::parse(read(state_file()), nullptr, false); }
  // The configuration the engine starts from, where ServiceControl's path points.
  void write_core_config(int mixed_port, json knobs = json::object(), bool tun = false) const {
    knobs["state_file"] = state_file().string();
    write(config_dir() / "config.json", core_config(mixed_port, knobs, tun).dump());
  }
  void write_settings(const json& settings) const { write(data_dir() / "settings.json", settings.dump()); }
};

AppOptions app_options(const Home& home) {
  const char* path = std::getenv("PATH");
  return AppOptions{home.dir.path(),
                    {},
                    {{"PATH", (install_dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                     // The main window runs the interface: its listeners show the core's exit.
                     {"VARNOX_TEST_MAIN_PAGE", ""},
                     {"VARNOX_TEST_DIR", home.work.path().string()},
                     {"VARNOX_TEST_HELPER", (install_dir() / "varnox-tun-helper").string()},
                     {"VARNOX_HELPER_TOOL_DIR", (install_dir() / "tools").string()},
                     {"VARNOX_HELPER_RUNTIME_DIR", home.run_dir().string()},
                     {"GSETTINGS_BACKEND", "keyfile"},
                     {"XDG_CURRENT_DESKTOP", "GNOME"}}};
}

json ok(const json& value) { return json{{"ok", value}}; }

json wait_dialog(AppProcess& app) {
  for (int i = 0; i < 200; ++i) {
    auto info = app.op({{"op", "dialog"}});
    if (!info.is_null()) return info;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("no dialog appeared");
}

std::string engine_kind(AppProcess& app) {
  auto state = app.invoke("get_engine_state");
  return state.contains("ok") ? state["ok"].value("kind", "") : "";
}

class ServiceControlDisplay : public ::testing::Test {
 protected:
  SessionBus bus_;
};

// The transport the log and traffic streams rest on: the app's own page (the
// application's scheme) fetches from the core at localhost:9191 with the
// Authorization header, which needs a CORS preflight, and reads the chunked
// body piece by piece as the core writes it.
TEST_F(ServiceControlDisplay, ThePageStreamsTheControlApiPieceByPiece) {
  const json pieces = json::array({R"({"type":"info","pay)", "load\":\"one\"}\n", R"({"type":"warning","payload":"two"})" "\n"});
  DirectCore core(core_config(free_port(), {{"log_push_pieces", pieces}, {"log_push_interval_ms", 400}}));
  Home home;
  AppProcess app(bus_, app_options(home));
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  // The delay-test page is a key of the endpoint table the page gets at start.
  EXPECT_EQ(app.script("return window.__VARNOX__.config.endpoints.delay_test_url;"), "https://www.gstatic.com/generate_204");
  ASSERT_TRUE(eventually([&] {
    return app.script("try { await fetch('http://localhost:9191/version', {headers: {Authorization: 'Bearer " +
                      std::string(kSecret) + "'}}); return true; } catch (e) { return false; }") == true;
  }));
  const auto reads = app.script(
      "const t0 = performance.now();"
      "const response = await fetch('http://localhost:9191/logs', {headers: {Authorization: 'Bearer " + std::string(kSecret) + "'}});"
      "const reader = response.body.getReader(); const reads = []; let text = '';"
      "const decoder = new TextDecoder();"
      "while (!text.includes('two')) { const {value, done} = await reader.read(); if (done) break;"
      "  const piece = decoder.decode(value, {stream: true}); text += piece; reads.push({piece, at: performance.now() - t0}); }"
      "await reader.cancel();"
      "const refused = await fetch('http://localhost:9191/version', {headers: {Authorization: 'Bearer wrong'}});"
      "return {status: response.status, reads, refused: refused.status};");
  EXPECT_EQ(reads["status"], 200);
  EXPECT_EQ(reads["refused"], 401) << "the header reached the core";
  std::string joined;
  std::vector<double> times;
  for (const auto& r : reads["reads"]) {
    joined += r["piece"].get<std::string>();
    times.push_back(r["at"].get<double>());
  }
  EXPECT_NE(joined.find(R"({"type":"info","payload":"one"})" "\n" R"({"type":"warning","payload":"two"})"), std::string::npos)
      << joined;
  // The pieces arrive as the core writes them, 400 ms apart, not all at the end.
  ASSERT_GE(times.size(), 3u) << reads.dump();
  EXPECT_GE(times.back() - times.front(), 600.0) << reads.dump();
}

// The client's streams in WebKitGTK: lines cut anywhere, a character cut in
// two, two lines in one piece and a bad line.
TEST_F(ServiceControlDisplay, TheClientDecodesLinesAcrossPieces) {
  const json pieces = json::array({R"({"type":"info","payload":"a"})" "\n" R"({"type":"info","pay)",
                                   "load\":\"b\"}\n{\"type\":\"info\",\"payload\":\"", json::array({0xe4}),
                                   json::array({0xb8}), json::array({0xad, '"', '}', '\n'}), "not json\n\n"});
  DirectCore core(core_config(free_port(), {{"log_push_pieces", pieces}, {"log_push_interval_ms", 150}}));
  Home home;
  home.write_settings({{"clash_api_secret_key", kSecret}});
  AppProcess app(bus_, app_options(home));
  open_test_page(app);
  const auto lines = page_call(app,
      "(async () => { const lines = []; const stop = new AbortController();"
      "  const reading = varnoxTest.engine.readLineStream('/logs', (l) => lines.push(...l), stop.signal,"
      "                                                  varnoxTest.engine.LOG_STREAM_MESSAGES);"
      "  for (let i = 0; i < 100 && !lines.some(l => l === ''); i++) await new Promise(r => setTimeout(r, 100));"
      "  stop.abort(); await reading;"
      "  return lines.filter(l => !l.includes('clash-api')).map(l => { const e = varnoxTest.engine.parseLogLine(l); return e ? e.message : null; });"
      "})()");
  EXPECT_EQ(lines, ok(json::array({"[info] a", "[info] b", "[info] \u4e2d", nullptr, nullptr})));
}

// ServiceControl against the real engine: start, restart (rebuild and reload),
// reload and stop, in all three modes (TUN through the stand-in pkexec and
// the real helper, which runs the core as root).
TEST_F(ServiceControlDisplay, StartsRestartsReloadsAndStopsTheEngine) {
  for (const std::string mode : {"manual", "system", "tun"}) {
    SCOPED_TRACE(mode);
    Home home;
    const int port = free_port();
    home.write_core_config(port, json::object(), mode == "tun");
    home.write_settings({{"clash_api_secret_key", kSecret}, {"proxy_mode_key", mode}, {"proxy_port_key", port},
                         {"selected_subscription_identifier", "abc"}});
    // The delay test asks the core to fetch a page over HTTPS (a plain-HTTP
    // address is not taken): here the core's own control port, which accepts
    // at once.
    write(home.work / "endpoints.json", json{{"delay_test_url", "https://127.0.0.1:9191/generate_204"}}.dump());
    auto options = app_options(home);
    options.env["VARNOX_ENDPOINTS_FILE"] = (home.work / "endpoints.json").string();
    AppProcess app(bus_, options);
    open_test_page(app);
    // The builder is the data layer's; here every build leaves the stand-in
    // configuration in place and records the template it was asked for.
    app.script("window.__builds = []; varnoxTest.engine.setConfigBuildForTests(async (t) => { window.__builds.push(t); return ''; }); return true;",
               kTestWindow);
    app.script("varnoxTest.engine.holdEngineState(); return true;", kTestWindow);

    EXPECT_EQ(page_call(app, "varnoxTest.engine.startService(false, {setActiveScreen() {}, showRepair() {}})"), ok(nullptr));
    ASSERT_TRUE(eventually([&] { return engine_kind(app) == "running"; })) << app.output();
    const std::string template_mode = mode == "tun" ? "tun" : "mixed";
    EXPECT_EQ(page_call(app, "window.__builds"), ok(json::array({template_mode})));
    EXPECT_EQ(app.invoke("get_engine_state")["ok"]["mode"], mode == "tun" ? "tun" : "mixed");
    if (mode == "tun") {
      EXPECT_EQ(home.core_state()["euid"], 0) << "the helper runs the core";
      EXPECT_NE(read(home.work / "pkexec.log").find("/usr/lib/Varnox/varnox-tun-helper start-tun"), std::string::npos);
    }
    EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.is_running()"), ok(true));
    // The node group and a delay test through the backend's HTTP service.
    EXPECT_EQ(page_call(app, "varnoxTest.engine.readNodeGroup()"),
              ok(json{{"nodes", {"direct"}}, {"now", "direct"}, {"protocols", json::object()}, {"showProtocol", false}}));
    EXPECT_EQ(page_call(app, "varnoxTest.engine.delayTestUrl()"), ok("https://127.0.0.1:9191/generate_204"));
    const auto delay = page_call(app, "varnoxTest.engine.nodeDelay('direct')");
    EXPECT_TRUE(delay["ok"].is_number()) << delay;
    if (mode == "system") {
      const auto keyfile = read(home.dir / ".config/glib-2.0/settings/keyfile");
      EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos) << keyfile;
      EXPECT_NE(keyfile.find("port=" + std::to_string(port)), std::string::npos) << keyfile;
    }

    // A restart rebuilds, then reloads the running core one second later, and
    // answers whether the core now runs what the screen shows.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(page_call(app, "varnoxTest.engine.restartService(false, {setActiveScreen() {}, showRepair() {}})"), ok(true));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(eventually([&] { return home.core_state().value("reloads", 0) >= 1; })) << read(home.state_file());
    EXPECT_EQ(page_call(app, "window.__builds"), ok(json::array({template_mode, template_mode})));
    EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.reload(0)"), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return home.core_state().value("reloads", 0) >= 2; }));

    EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.stop()"), ok(nullptr));
    ASSERT_TRUE(eventually([&] { return engine_kind(app) == "idle"; }));
    EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.is_running()"), ok(false));
    if (mode == "system") {
      const auto keyfile = read(home.dir / ".config/glib-2.0/settings/keyfile");
      EXPECT_NE(keyfile.find("mode='none'"), std::string::npos) << keyfile;
    }
    // Reload while stopped asks is_running only.
    EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.reload(0)"), ok(nullptr));
  }
}

// A core that ends with status 1: the main window's listener shows its last
// output, both read_logs buffers, after the notice; that one dialog is the
// whole report, so the engine's failed state is cleared without a second
// dialog saying the same. The fatal line is the core's last words, as a real
// core's are: the buffer keeps only the newest lines, and the start-up checks
// through the proxy add a varying number before the crash.
TEST_F(ServiceControlDisplay, ACoreExitWithCodeOneShowsTheBufferedOutputInOneDialog) {
  Home home;
  const int port = free_port();
  home.write_core_config(port, {{"crash_after_ms", 1500}, {"exit_code", 1}, {"last_words", json::array({"FATAL[0001] bad rule set"})}});
  home.write_settings({{"clash_api_secret_key", kSecret}, {"proxy_mode_key", "manual"}, {"proxy_port_key", port}});
  AppProcess app(bus_, app_options(home));
  open_test_page(app);
  EXPECT_EQ(page_call(app, "varnoxTest.engine.ServiceControl.start('manual')"), ok(nullptr));
  const auto dialog = wait_dialog(app);
  EXPECT_EQ(dialog["messageType"], "error");
  const std::string text = dialog["text"];
  const std::string notice = "Connect failed, please restart your computer if the issue persists\n\n";
  EXPECT_EQ(text.rfind(notice, 0), 0u) << text;
  EXPECT_NE(text.find("bad rule set"), std::string::npos) << text;
  // The failed state is cleared with no dialog of its own: a failed-state
  // dialog would hold the state at "failed" until the user closed it.
  ASSERT_TRUE(eventually([&] { return engine_kind(app) == "idle"; })) << app.output();
  EXPECT_EQ(app.op({{"op", "dialog"}})["text"], text) << "a second dialog opened";
  app.op({{"op", "dialog"}, {"response", "ok"}});
  EXPECT_TRUE(eventually([&] { return app.op({{"op", "dialog"}}).is_null(); }));
}

}  // namespace
}  // namespace varnox::testing
