// The real application under Xvfb with a temporary home: the setup sequence,
// window and menu hooks, the quit sequence and the shell commands. The
// program runs from a directory of its own, with the stand-in core beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <fstream>
#include <regex>
#include <thread>

#include "app_process.hpp"
#include "testlib/http_server.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Drives the built application as a separate process and judges it by what can be seen from
// outside: log lines, profile files, window states, bridge replies and the exit code. The program
// is copied once into the directory returned here, which is created on the first call and shared
// by the tests. A test fills its own Home first, then starts an AppProcess on the fixture's bus,
// so the application finds markers and old files at start-up. Because the log and the windows
// change in another process, most checks poll through eventually() before they read a result.
// Whatever a test adds to the shared directory it has to remove again.
const fs::path& install_dir() {
  static testlib::TempDir dir;
  return dir.path();
}

// Runs before the first test, so the program and the core already lie side by side when an
// AppProcess is started. The variable set at the end points to the copy, not to the build tree.
class InstalledApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path dir = install_dir();
    // Without overwrite_existing, copy_file throws when the target exists, as it would if the
    // environment were set up twice in one process: install_dir() returns the same directory both
    // times.
    fs::copy_file(fs::path(VARNOX_BINARY_DIR) / "src" / "varnox", dir / "varnox", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_SING_BOX_PATH, dir / "sing-box", fs::copy_options::overwrite_existing);
    ::setenv("VARNOX_APP", (dir / "varnox").c_str(), 1);
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so this pointer must not be deleted here.
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledApp);

// Wall-clock time since the epoch, not a steady clock: the values are stored as update markers for
// the application and compared with times the page derives from performance.timeOrigin.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A file that does not exist yet reads as an empty string, so polling conditions can search the
// log before the application has created it.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent directories and replaces existing content. The temporary stream closes at
// the end of its statement, so the text is on file before an application is started next.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// One user profile per test or loop round. It is declared before the AppProcess that uses it, so
// C++ destroys the process object first and the directory after it.
struct Home {
  testlib::TempDir dir;
  fs::path config() const { return dir / ".config/cloud.quorlet.varnox"; }
  fs::path data() const { return dir / ".local/share/cloud.quorlet.varnox"; }
  fs::path log() const { return data() / "logs/Varnox.log"; }
  // Parsing with exceptions turned off gives a discarded value for a missing or half-written file.
  // contains() answers false on such a value instead of throwing.
  json settings() const { return json::parse(read(data() / "settings.json"), nullptr, false); }
  // Replaces the whole settings file, so it belongs before the application starts; a later call
  // would wipe what the application has saved.
  void set_marker(std::uint64_t at) const {
    write(data() / "settings.json", json{{"update_suppress_argv_deeplink_at", {{"at", at}}}}.dump());
  }
};

// Tries the condition about every 50 ms and returns as soon as it holds. The condition can run
// some 300 times within the default 15 s, so it must bear repetition. The deadline uses the steady
// clock, which a change of the system time does not move.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, for a condition that became true during the final sleep. It also means that a
  // limit of zero still tests once.
  return condition();
}

// Lists the application's own tables in name order, so the result can be compared with a fixed
// vector. A database that cannot be opened yet gives an empty list, which lets callers poll.
std::vector<std::string> tables(const fs::path& database) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  // Read-only without the create flag: a poll that comes too early must not leave an empty
  // database where the application is about to make its own.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The underscore is a wildcard in LIKE. Escaped, the pattern drops names that begin with an
    // underscore; unescaped, it would match any name of one character or more and filter out
    // everything.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE '\\_%' ESCAPE '\\' "
                           "AND name NOT LIKE 'sqlite%' ORDER BY name", -1, &statement, nullptr);
    // The statement stays null if preparing failed, for instance on a locked database; the loop is
    // then skipped and finalize does nothing. The column text is valid until the next step, so it
    // is copied into the vector.
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
  }
  // Also needed after a failed open, since SQLite usually hands out a handle even then. Closing a
  // null handle does nothing.
  sqlite3_close(db);
  return names;
}

// GoogleTest builds a new fixture for each test, so tests do not meet on one bus. As a member, the
// bus outlives the AppProcess objects in the test body; loops that start several applications use
// it one after another.
class ShellDisplay : public ::testing::Test {
 protected:
  SessionBus bus_;
};

// Covers both directions of the set-up. Three leftovers named with "gloabl" or "tun-cache-rule"
// must go while the similarly named "global" file stays. A shipped database is copied when the
// profile lacks it (geo.db) but does not replace one the user has (rules.db).
TEST_F(ShellDisplay, AFreshProfileIsSetUpAndOldFilesAreTidied) {
  Home home;
  for (const char* name : {"mixed-cache-gloabl-v1.db", "mixed-cache-gloabl-v1.db-wal", "tun-cache-rule-v1.db"})
    write(home.config() / name, "old");
  write(home.config() / "mixed-cache-global-v1.db", "not ours to remove");
  write(install_dir() / "resources/geo.db", "shipped");
  write(home.config() / "rules.db", "user copy");
  write(install_dir() / "resources/rules.db", "shipped rules");
  {
    // The inner block ends the AppProcess before the files are checked, so the later assertions
    // look at the profile after the application's run.
    AppProcess app(bus_, {home.dir.path(), {}, {}});
    // The log is read once further down, so the test first waits for this line as the sign that
    // start-up has got that far.
    ASSERT_TRUE(eventually([&] { return read(home.log()).find("[startup] window visible=") != std::string::npos; }));
    // Tables may appear one by one; waiting for two keeps the exact comparison below from seeing a
    // half-built schema. In the sorted result "subscription_configs" comes first because "_" sorts
    // before "s".
    EXPECT_TRUE(eventually([&] { return tables(home.config() / "data.db").size() >= 2; }));
    EXPECT_EQ(tables(home.config() / "data.db"), (std::vector<std::string>{"subscription_configs", "subscriptions"}));
    EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), true);
    const auto log = read(home.log());
    EXPECT_NE(log.find("[cache-migrate] removed legacy cache file: \"" + (home.config() / "mixed-cache-gloabl-v1.db").string()),
              std::string::npos);
    EXPECT_NE(log.find("[startup] silent=false"), std::string::npos);
    // The main window is on the virtual display's one monitor.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[window-geometry\] inner=Some\(PhysicalSize \{ width: \d+, )"
                                                  R"(height: \d+ \}\) outer=.* monitor=name=\S+ size=\d+x\d+ )"
                                                  R"(position=-?\d+x-?\d+ scale_factor=\d)")))
        << log;
  }
  EXPECT_FALSE(fs::exists(home.config() / "mixed-cache-gloabl-v1.db"));
  EXPECT_FALSE(fs::exists(home.config() / "mixed-cache-gloabl-v1.db-wal"));
  EXPECT_FALSE(fs::exists(home.config() / "tun-cache-rule-v1.db"));
  EXPECT_EQ(read(home.config() / "mixed-cache-global-v1.db"), "not ours to remove");
  EXPECT_EQ(read(home.config() / "geo.db"), "shipped");
  EXPECT_EQ(read(home.config() / "rules.db"), "user copy");
  // The program directory is shared, so without this later tests would start with these shipped
  // files in place.
  fs::remove_all(install_dir() / "resources");
}

// Start-up's own network work (the start-up report, the allowlist refresh)
// waits until the main window's page has loaded: until then its web process
// is starting, and the first frame must not share the processor with them.
TEST_F(ShellDisplay, StartUpsBackgroundWorkWaitsForTheMainPage) {
  // The server's handler writes the map while the test reads it, hence the mutex. Both are
  // declared before the server, so they are still there when the server is destroyed.
  std::mutex mutex;
  std::map<std::string, std::uint64_t> arrived;  // path -> wall-clock ms
  testlib::HttpServer server([&](const testlib::HttpRequest& request) {
    std::lock_guard lock(mutex);
    // emplace keeps the first arrival for a path; a repeated request cannot replace an early time
    // with a later one.
    arrived.emplace(request.target, now_ms());
    // The answer does not matter here, just the time of the request, so every path gets a 404.
    return testlib::HttpReply{404, "Not Found", {}, "", nullptr};
  });
  Home home;
  const fs::path endpoints = home.dir / "endpoints.json";
  write(endpoints, json{{"startup_report_url", server.url("/report")},
                        {"allowlist_remote_url", server.url("/allowlist.txt")}}.dump());
  AppProcess app(bus_, {home.dir.path(), {}, {{"VARNOX_ENDPOINTS_FILE", endpoints.string()}}});
  // readyState turns "complete" before the load event has finished, and loadEventEnd stays 0 until
  // then. Both are needed before the time is read.
  app.wait_for("document.readyState === 'complete' && performance.getEntriesByType('navigation')[0].loadEventEnd > 0");
  // Adds the load time to the page's origin to get epoch milliseconds, rounded down as now_ms()
  // does. A load at 1251.3 and a request at 1251.6 both become 1251 and pass; unrounded, 1251
  // would count as earlier than 1251.3.
  const auto loaded = app.script(
      "const [n] = performance.getEntriesByType('navigation'); return Math.floor(performance.timeOrigin + n.loadEventEnd);");
  ASSERT_TRUE(loaded.is_number()) << loaded;
  // The lock is taken anew for each poll and released in between, so the handler can record
  // requests while the test sleeps.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return arrived.contains("/report") && arrived.contains("/allowlist.txt");
  })) << read(home.log());
  // Taken after the polling has ended: std::mutex is not recursive, and the condition above locks
  // it too.
  std::lock_guard lock(mutex);
  for (const auto& [path, at] : arrived)
    EXPECT_GE(at, loaded.get<std::uint64_t>()) << path << " was requested before the page had loaded";
}

// A recent update marker overrides "--silent": at 1 s old the window is shown and the log says
// silent=false, while at 400 s or with no marker the start stays silent. The old autostart entry
// must be rewritten in all three cases.
TEST_F(ShellDisplay, SilentStartsAndTheAutostartEntry) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> marker_age;
    bool visible;
  };
  const Case cases[] = {{"no marker", std::nullopt, false}, {"marker 1 s old", 1000, true}, {"marker 400 s old", 400000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // Without an age no settings file is written, so that case starts from an empty profile.
    if (c.marker_age) home.set_marker(now_ms() - *c.marker_age);
    // An entry written by an older version, without "--silent".
    write(home.dir / ".config/autostart/Varnox.desktop", "[Desktop Entry]\nType=Application\nExec=/old/varnox\n");
    AppProcess app(bus_, {home.dir.path(), {"--silent"}, {}});
    ASSERT_TRUE(eventually([&] { return read(home.log()).find("[startup] window visible=") != std::string::npos; }));
    EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), c.visible);
    const auto log = read(home.log());
    EXPECT_NE(log.find(std::string("[startup] silent=") + (c.visible ? "false" : "true")), std::string::npos) << log;
    EXPECT_NE(log.find("[startup] autostart re-registered with --silent"), std::string::npos);
    const auto entry = read(home.dir / ".config/autostart/Varnox.desktop");
    // The leading space and the line break make sure the flag stands as a separate last argument
    // on its line.
    EXPECT_NE(entry.find(" --silent\n"), std::string::npos) << entry;
    EXPECT_EQ(home.settings()["autostart_silent_args_migrated"], true);
    if (c.marker_age) {
      EXPECT_TRUE(home.settings().contains("update_suppress_argv_deeplink_at")) << "only read";
    }
  }
}

// The same link is started twice, once on a plain profile and once with a marker 1000 ms old. The
// first must be kept for the page, the second dropped as a replay.
TEST_F(ShellDisplay, AColdStartDeepLinkIsStoredOrDroppedAfterAnUpdate) {
  const std::string link = "quorlet-networktools://config?data=https%3A%2F%2Fsub.example%2Fs&apply=1";
  for (bool after_update : {false, true}) {
    SCOPED_TRACE(after_update ? "marker 1000 ms old" : "no marker");
    Home home;
    if (after_update) home.set_marker(now_ms() - 1000);
    AppProcess app(bus_, {home.dir.path(), {link}, {}});
    // This prefix is common to both outcomes, so one wait serves both rounds.
    ASSERT_TRUE(eventually([&] { return read(home.log()).find("Cold-start deep link") != std::string::npos; }));
    app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
    auto pending = app.invoke("get_pending_deep_link");
    if (after_update) {
      EXPECT_EQ(pending, (json{{"ok", nullptr}}));
      EXPECT_NE(read(home.log()).find("Cold-start deep link suppressed (post-update replay): data-len=21 apply=true"),
                std::string::npos);
    } else {
      EXPECT_EQ(pending, (json{{"ok", {{"data", "https://sub.example/s"}, {"apply", true}}}}));
    }
    // Unlike the silent start, which leaves the marker in place, handling a deep link uses it up;
    // a later link is then not dropped because of it.
    EXPECT_FALSE(home.settings().contains("update_suppress_argv_deeplink_at"));
  }
}

TEST_F(ShellDisplay, ClosingTheMainWindowMinimisesItAndMenuItemsAreHandled) {
  Home home;
  AppProcess app(bus_, {home.dir.path(), {}, {}});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  app.op({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(eventually([&] { return read(home.log()).find("窗口关闭请求被重定向为最小化到托盘") != std::string::npos; }));
  // The window is still listed after the close request, so it was hidden or minimised and not
  // destroyed.
  EXPECT_EQ(app.op({{"op", "windows"}}), json::array({"main"}));
  EXPECT_EQ(app.invoke("get_app_version"), (json{{"ok", "1.4.43"}}));  // still running

  app.op({{"op", "menu"}, {"item", "copy_proxy"}});
  app.op({{"op", "menu"}, {"item", "enable"}});
  ASSERT_TRUE(eventually([&] { return read(home.log()).find("menu item \"copy_proxy\" not handled") != std::string::npos; }));
  // Unlike "copy_proxy", the item "enable" must leave no trace. The search covers the whole log,
  // so a start-up message containing these letters would fail it as well.
  EXPECT_EQ(read(home.log()).find("enable"), std::string::npos);
}

// The start-up desktop proxy check runs the desktop's tools on a runtime
// worker for a moment; a quit then must not end the process under it (the
// exit tears down the logging and engine state the check uses next).
TEST_F(ShellDisplay, AQuitWaitsForTheStartUpDesktopProxyCheck) {
  Home home;
  testlib::TempDir tools;
  const fs::path calls = tools.path() / "calls.log";
  // A slow gsettings that notes when each call starts and ends, and answers
  // as for a desktop without a proxy.
  const fs::path gsettings = tools.path() / "gsettings";
  // The third argument is the key in "gsettings get SCHEMA KEY", and the answers imitate the
  // tool's quoted output. The 0.3 s pause between the two notes leaves time for the quit to arrive
  // during a call.
  write(gsettings, "#!/bin/sh\necho start >> '" + calls.string() + "'\nsleep 0.3\n"
                   "case \"$3\" in mode) echo \"'none'\" ;; host) echo \"''\" ;; port) echo 0 ;; *) echo '@as []' ;; esac\n"
                   "echo end >> '" + calls.string() + "'\n");
  fs::permissions(gsettings, fs::perms::owner_all);
  AppProcess app(bus_, {home.dir.path(), {}, {{"PATH", tools.path().string() + ":" + std::getenv("PATH")}}});
  ASSERT_TRUE(eventually([&] { return read(calls).find("start") != std::string::npos; })) << read(home.log());
  app.op({{"op", "menu"}, {"item", "quit"}});
  // wait_exit gives an empty optional on a timeout, which does not equal 0, so a hang fails here
  // just as a bad exit code does.
  ASSERT_EQ(app.wait_exit(std::chrono::seconds(20)), 0) << app.output();
  const auto log = read(calls);
  const auto count = [&](const std::string& word) {
    std::size_t n = 0;
    for (auto at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) ++n;
    return n;
  };
  // A tool cut off in mid-call leaves a start without its end: "start, end, start" counts 2
  // against 1.
  EXPECT_EQ(count("start"), count("end")) << "the app exited while the check's tool ran:\n" << log;
}

// Follows a quit with a running core through the log, then checks that the core's port is free.
// The expected 256 is the wait status for exit code 1, by which fuser says that nothing uses the
// port; a missing fuser would give another value and fail. The ports are fixed, so two runs on one
// machine would clash.
TEST_F(ShellDisplay, TrayQuitStopsAManualProxyCoreAndExitsZero) {
  Home home;
  testlib::TempDir work;
  const auto config = work.write("config.json", json{{"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed"},
                                                                                {"listen", "127.0.0.1"}, {"listen_port", 17890}}})},
                                                     {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                                                     {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s"}}}}}}
                                                    .dump());
  AppProcess app(bus_, {home.dir.path(), {}, {}});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  auto started = app.invoke("start", {{"path", config.string()}, {"mode", "ManualProxy"}});
  ASSERT_EQ(started, (json{{"ok", nullptr}})) << app.output();
  // A successful reply to "start" does not yet prove a running core, so the state is polled before
  // the quit.
  ASSERT_TRUE(eventually([&] { return app.invoke("get_engine_state")["ok"]["kind"] == "running"; })) << app.output();

  app.op({{"op", "menu"}, {"item", "quit"}});
  ASSERT_EQ(app.wait_exit(std::chrono::seconds(20)), 0) << app.output();
  // The single-instance name is given up on the bus it was taken on.
  EXPECT_EQ(app.output().find("CRITICAL"), std::string::npos) << app.output();
  const auto log = read(home.log());
  const auto quitting = log.find("[INFO][quorlet_sing_box_lib::commands::shell] Quitting application...");
  const auto stopped = log.find("[INFO][quorlet_sing_box_lib::commands::shell] Proxy stopped successfully.");
  const auto done = log.find("[INFO][quorlet_sing_box_lib::commands::shell] Application stopped successfully.");
  const auto exit = log.find("[exit] RunEvent::Exit fired, performing final proxy cleanup");
  // These checks must come before the order is compared. npos is the largest value of its type, so
  // a missing exit line would otherwise satisfy "done < exit".
  ASSERT_NE(quitting, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(quitting, stopped);
  EXPECT_LT(stopped, done);
  EXPECT_LT(done, exit);
  // The core is gone: its mixed port is free again.
  EXPECT_EQ(system("fuser -s 17890/tcp"), 256) << "the core still holds its port";
}

TEST_F(ShellDisplay, ShellCommandsThroughTheBridge) {
  Home home;
  AppProcess app(bus_, {home.dir.path(), {}, {}});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");

  EXPECT_EQ(app.invoke("create_window", {{"label", "sing-box-log"}, {"windowTag", "sing-box-log"}, {"title", "Log"}, {"app", 1}}),
            (json{{"ok", nullptr}}));
  // A new web view can report a complete but blank page at first. Checking the protocol and the
  // query as well waits for the real one.
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete' && location.search.includes('windowTag')", "sing-box-log");
  EXPECT_EQ(app.script("return location.pathname + location.search;", "sing-box-log"), "/index.html?windowTag=sing-box-log");
  EXPECT_EQ(app.script("return [window.innerWidth, window.innerHeight];", "sing-box-log"), json::array({800, 600}));
  // A variable on window is lost on a reload. Finding it after the second create_window shows that
  // neither a new page nor a new window took its place, although tag and title differ.
  app.script("window.__marker = 42; return true;", "sing-box-log");
  // A second call only brings the same window forward, page untouched.
  EXPECT_EQ(app.invoke("create_window", {{"label", "sing-box-log"}, {"windowTag", "other"}, {"title", "x"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(app.script("return window.__marker;", "sing-box-log"), 42);
  EXPECT_EQ(app.op({{"op", "windows"}}).size(), 2u);
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "sing-box-log"}}), true);

  auto icon = app.invoke("get_tray_icon", {{"app", 1}});
  ASSERT_TRUE(icon["ok"].is_array());
  // The icon arrives as an array of byte values; a PNG file has the letter P as its second byte.
  EXPECT_EQ(icon["ok"][1], 'P');

  auto version = app.invoke("version");
  ASSERT_TRUE(version.contains("ok")) << version.dump();
  EXPECT_EQ(version["ok"].get<std::string>().rfind("sing-box version ", 0), 0u);

  auto paths = app.invoke("get_app_paths");
  EXPECT_EQ(paths["ok"]["config_dir"], (home.dir / ".config/cloud.quorlet.varnox").string());
  EXPECT_EQ(app.invoke("set_native_window_theme", {{"theme", "dark"}}), (json{{"ok", nullptr}}));

  // Closing the log window closes it for good.
  app.op({{"op", "close"}, {"window", "sing-box-log"}});
  ASSERT_TRUE(eventually([&] { return app.op({{"op", "windows"}}).size() == 1; }));
  // Polled separately, as the window can leave the list before its event is written to the log.
  EXPECT_TRUE(eventually([&] { return read(home.log()).find("[quorlet_sing_box_lib::app::events] Destroyed") != std::string::npos; }));
}

}  // namespace
}  // namespace varnox::testing
