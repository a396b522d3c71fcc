// The setup sequence's steps on real files and a real store, without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/app_data.hpp"
#include "app/events.hpp"
#include "app/setup_files.hpp"
#include "app/startup_options.hpp"
#include "app/startup_report.hpp"
#include "testlib/log_capture.hpp"
#include "platform/endpoints.hpp"
#include "platform/plugins/store.hpp"
#include "platform/runtime.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/http_server.hpp"

namespace varnox::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using LogFile = testlib::LogCapture;

// An application layout under one temporary directory, with the paths set and AppData managed. The
// constructor only names the folders; a test creates those it needs by writing files, which is how
// a profile without a resources folder is made. Members are destroyed in reverse order, so `app`
// goes before the directory it points into.
struct Profile {
  testlib::TempDir dir;
  platform::AppHandle app;
  Profile() {
    platform::AppPaths paths;
    paths.config_dir = dir / "config";
    paths.data_dir = dir / "data";
    paths.local_data_dir = dir / "data";
    paths.cache_dir = dir / "cache";
    paths.log_dir = dir / "data/logs";
    paths.resource_dir = dir / "bin";
    app.set_paths(paths);
    app.manage(std::make_shared<core::AppData>());
  }
  fs::path config(const std::string& name) const { return app.paths().config_dir / name; }
  // Writes "settings.json" before the store is first opened for this path.
  void settings(const json& content) const { dir.write("data/settings.json", content.dump()); }
  // Reads through the Store, not the raw file, so a test sees what the code under test left there.
  // A store that fails to open gives a null value.
  json stored_settings() const {
    auto store = platform::Store::open(app.paths().data_dir / "settings.json");
    return store ? (*store)->entries() : json();
  }
};

TEST(LegacyCache, RemovesTheOldFilesOnlyAndLogsEach) {
  LogFile log;
  Profile p;
  for (std::string_view name : kLegacyCacheFiles) p.dir.write("config/" + std::string(name), "x");
  p.dir.write("config/mixed-cache-global-v1.db", "keep");  // correctly spelled: not a legacy name
  p.dir.write("config/mixed-cache-rule-v2.db", "keep");
  fs::create_directories(p.config("tun-cache-rule-v1.db-shm.d"));
  fs::remove(p.config("tun-cache-rule-v1.db-wal"));  // a missing file is silent
  // The plain file has to go first, because a directory cannot be created while a file holds the
  // same name.
  fs::remove(p.config("tun-cache-rule-v1.db"));
  fs::create_directories(p.config("tun-cache-rule-v1.db"));  // cannot be removed as a file

  cleanup_legacy_cache_files(p.app);

  for (std::string_view name : kLegacyCacheFiles) {
    // This name is now a directory that survives the cleanup; the warning about it is checked
    // below.
    if (name == "tun-cache-rule-v1.db") continue;
    EXPECT_FALSE(fs::exists(p.config(std::string(name)))) << name;
  }
  EXPECT_TRUE(fs::exists(p.config("mixed-cache-global-v1.db")));
  EXPECT_TRUE(fs::exists(p.config("mixed-cache-rule-v2.db")));
  const auto text = log.text();
  // The odd spelling is that of the file on disk. Correcting it here would break the match, and
  // the correctly spelled file is one that must survive.
  EXPECT_NE(text.find("[INFO][quorlet_sing_box_lib::utils] [cache-migrate] removed legacy cache file: \"" +
                      p.config("mixed-cache-gloabl-v1.db").string() + "\""),
            std::string::npos)
      << text;
  // The match stops after the colon, since the rest is the reason for the failure and is not fixed
  // by this test.
  EXPECT_NE(text.find("[WARN][quorlet_sing_box_lib::utils] [cache-migrate] failed to remove \"" +
                      p.config("tun-cache-rule-v1.db").string() + "\": "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tun-cache-rule-v1.db-wal"), std::string::npos) << "a missing file logs nothing";

  // A handle with no paths set: the cleanup has to log that it cannot find the directory and
  // return normally.
  platform::AppHandle no_home;
  cleanup_legacy_cache_files(no_home);
  EXPECT_NE(log.text().find("[cache-migrate] cannot resolve app config dir: unknown path"), std::string::npos);
}

TEST(ShippedDatabases, AreCopiedOnceAndNeverOverwritten) {
  LogFile log;
  Profile p;
  // One entry per rule: geo.db is copied, notes.DB fails the case-sensitive extension check,
  // readme.txt has another extension, and x.db matches by name but is a directory. data.db already
  // exists in the configuration folder and is left as it is.
  p.dir.write("bin/resources/geo.db", "shipped geo");
  p.dir.write("bin/resources/data.db", "shipped data");
  p.dir.write("bin/resources/notes.DB", "wrong case");
  p.dir.write("bin/resources/readme.txt", "not a db");
  fs::create_directories(p.dir / "bin/resources/x.db");
  p.dir.write("config/data.db", "user data");

  ASSERT_TRUE(copy_database_files(p.app));
  EXPECT_EQ(testlib::TempDir::read(p.config("geo.db")), "shipped geo");
  EXPECT_EQ(testlib::TempDir::read(p.config("data.db")), "user data");
  EXPECT_FALSE(fs::exists(p.config("notes.DB")));
  EXPECT_FALSE(fs::exists(p.config("readme.txt")));
  EXPECT_FALSE(fs::exists(p.config("x.db")));

  // A second start keeps the user's changes to a copied file.
  p.dir.write("config/geo.db", "changed by the user");
  ASSERT_TRUE(copy_database_files(p.app));
  // The contents now differ from the shipped file, so the skip depends on the target existing and
  // not on a comparison of the two.
  EXPECT_EQ(testlib::TempDir::read(p.config("geo.db")), "changed by the user");
  const auto text = log.text();
  EXPECT_NE(text.find("Database file already exists, skipping: \"" + p.config("data.db").string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("Copying \"" + (p.dir / "bin/resources/geo.db").string() + "\" to \"" +
                      p.config("geo.db").string() + "\""),
            std::string::npos);

  Profile bare;  // no resources folder: a warning, not an error
  ASSERT_TRUE(copy_database_files(bare.app));
  EXPECT_NE(log.text().find("[WARN][quorlet_sing_box_lib::utils] Resources directory does not exist: \"" +
                            (bare.dir / "bin/resources").string() + "\""),
            std::string::npos);
}

TEST(SilentStart, FollowsTheFlagUnlessTheUpdateMarkerIsFresh) {
  // The clock is passed in as milliseconds, so marker ages are exact and the limit can be tested
  // to the millisecond.
  const std::uint64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<json> marker;
    bool silent;
  };
  // The flag must equal a whole argument, and the first argument is the program path. A marker
  // overrides the flag while its age is below 300000 ms: 299999 still shows the window, 300000
  // does not. A time 5000 ms ahead counts as fresh too. Text, a negative number or a missing `at`
  // is no usable time, so the flag decides alone.
  const Case cases[] = {
      {"no flag", {"varnox"}, std::nullopt, false},
      {"flag, no marker", {"varnox", "--silent"}, std::nullopt, true},
      {"flag anywhere", {"varnox", "x", "--silent"}, std::nullopt, true},
      {"flag as the program path does not count", {"--silent"}, std::nullopt, false},
      {"flag with a suffix", {"varnox", "--silent=1"}, std::nullopt, false},
      {"marker 299999 ms old", {"varnox", "--silent"}, json{{"at", now - 299999}}, false},
      {"marker 300000 ms old", {"varnox", "--silent"}, json{{"at", now - 300000}}, true},
      {"marker in the future", {"varnox", "--silent"}, json{{"at", now + 5000}}, false},
      {"marker as text", {"varnox", "--silent"}, json{{"at", "1800000000000"}}, true},
      {"negative marker", {"varnox", "--silent"}, json{{"at", -5}}, true},
      {"marker without at", {"varnox", "--silent"}, json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A profile per case keeps one row's marker from reaching the next.
    Profile p;
    if (c.marker) p.settings({{kUpdateMarkerKey, *c.marker}});
    EXPECT_EQ(decide_silent(p.app, c.args, now), c.silent);
    if (c.marker) {
      // The marker has to stay because handle_cold_start_deep_link also reads it, and that is the
      // function that removes it.
      EXPECT_EQ(p.stored_settings()[kUpdateMarkerKey], *c.marker) << "only read, never changed";
    }
  }
}

TEST(AutostartMigration, ReRegistersAnEnabledEntryOnce) {
  LogFile log;
  Profile p;
  // Autostart entries go under this variable's folder, so the test writes into its own directory
  // and not into the autostart folder of the user running it.
  testlib::EnvGuard env("XDG_CONFIG_HOME", (p.dir / "xdg").string());
  // Both objects share a name and so one Varnox.desktop; they differ only in arguments. Enabling
  // the first leaves the entry without --silent that the migration has to rewrite.
  platform::Autostart old_entry("Varnox", {}, "/usr/lib/Varnox/varnox");
  platform::Autostart current("Varnox", {"--silent"}, "/usr/lib/Varnox/varnox");
  ASSERT_TRUE(old_entry.enable());

  migrate_autostart(p.app, current);
  const auto entry = testlib::TempDir::read(p.dir / "xdg/autostart/Varnox.desktop");
  EXPECT_NE(entry.find("Exec=/usr/lib/Varnox/varnox --silent\n"), std::string::npos) << entry;
  EXPECT_EQ(p.stored_settings()[kAutostartMigratedKey], true);
  EXPECT_NE(log.text().find("[INFO][quorlet_sing_box_lib::app::setup] [startup] autostart re-registered with --silent"),
            std::string::npos);

  // Done once: a user who later turns autostart off keeps it off.
  ASSERT_TRUE(current.disable());
  migrate_autostart(p.app, current);
  EXPECT_FALSE(*current.is_enabled());

  // Here autostart was never on. The migration must not turn it on, yet it still records itself as
  // done, so an entry enabled later is not touched by it.
  Profile disabled;
  testlib::EnvGuard env2("XDG_CONFIG_HOME", (disabled.dir / "xdg").string());
  // Needs a capture of its own, because the first log already holds a "re-registered" line.
  LogFile quiet;
  migrate_autostart(disabled.app, current);
  EXPECT_FALSE(*current.is_enabled());
  EXPECT_EQ(disabled.stored_settings()[kAutostartMigratedKey], true);
  EXPECT_EQ(quiet.text().find("re-registered"), std::string::npos);
}

TEST(ColdStartDeepLink, IsStoredOrDroppedAfterAnUpdateAndConsumesTheMarker) {
  const std::uint64_t now = 1'800'000'000'000;
  const std::vector<std::string> link = {"quorlet-networktools://config?data=https%3A%2F%2Fsub.example%2Fa&apply=1"};
  struct Case {
    const char* name;
    std::optional<json> marker;
    bool stored;
    const char* message;
  };
  // The age is `now` minus `at`. 1000 ms is under the 300000 ms limit, so the link is dropped;
  // 400000 ms is over it, so the link is stored. A marker that cannot be read as a time does not
  // suppress either.
  const Case cases[] = {
      {"no marker", std::nullopt, true, "[update-suppress] no marker present → not suppressing"},
      {"marker 1000 ms old", json{{"at", now - 1000}}, false,
       "[update-suppress] marker age=1000ms < ttl=300000ms → suppressing argv deep link"},
      {"stale marker", json{{"at", now - 400000}}, true,
       "[update-suppress] marker age=400000ms ≥ ttl=300000ms → not suppressing (stale residue)"},
      {"malformed marker", json{{"at", "soon"}}, true,
       "[WARN][quorlet_sing_box_lib::app::setup] [update-suppress] marker malformed (no u64 `at`) → not suppressing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Profile p;
    // The second key shows that removing the marker leaves the other settings in place.
    if (c.marker) p.settings({{kUpdateMarkerKey, *c.marker}, {"other", 1}});
    handle_cold_start_deep_link(p.app, link, now);
    auto pending = p.app.state<core::AppData>().take_pending_deep_link();
    EXPECT_EQ(pending.has_value(), c.stored);
    if (pending) {
      EXPECT_EQ(*pending, (core::DeepLinkPayload{"https://sub.example/a", true}));
    }
    // Holds for each row, stale and malformed markers included: a marker can affect one
    // configuration link at most.
    EXPECT_FALSE(p.stored_settings().contains(kUpdateMarkerKey));
    if (c.marker) {
      EXPECT_EQ(p.stored_settings()["other"], 1);
    }
    const auto text = log.text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(c.stored ? "Cold-start deep link config data: data-len=21 apply=true"
                                 : "Cold-start deep link suppressed (post-update replay): data-len=21 apply=true"),
              std::string::npos)
        << text;
  }

  // Another host, or no link: nothing stored, the marker untouched, no message.
  for (auto links : {std::optional<std::vector<std::string>>{{"quorlet-networktools://other?data=x"}},
                     std::optional<std::vector<std::string>>{}}) {
    LogFile log;
    Profile p;
    // This marker is fresh enough to suppress a link. That it survives, with no message, shows
    // that the link is checked before the marker is looked at.
    p.settings({{kUpdateMarkerKey, {{"at", now - 1000}}}});
    handle_cold_start_deep_link(p.app, links, now);
    EXPECT_FALSE(p.app.state<core::AppData>().take_pending_deep_link());
    EXPECT_TRUE(p.stored_settings().contains(kUpdateMarkerKey));
    EXPECT_EQ(log.text().find("[update-suppress]"), std::string::npos);
  }
}

// Waits until the log holds `needle`.
bool log_shows(const LogFile& log, const std::string& needle) {
  // Polls for up to 10 s, 200 times 50 ms, because the report runs as a spawned task on the
  // runtime and gives the test nothing to wait on.
  for (int i = 0; i < 200; ++i) {
    if (log.text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(StartupReport, LogsTheUserAgentAndTheOutcome) {
  EXPECT_EQ(startup_user_agent(std::nullopt), "Varnox/1.4.43 (varnox-webview; linux/x86_64; en-US)");
  EXPECT_EQ(startup_user_agent("zh-CN"), "Varnox/1.4.43 (varnox-webview; linux/x86_64; zh-CN)");
  auto& endpoints = platform::Endpoints::get();
  {
    // The built-in host never resolves here: one error line.
    LogFile log;
    // An empty object clears the overrides, so the built-in address is in effect whatever ran
    // before.
    endpoints.load_overrides_from(json::object());
    EXPECT_EQ(STARTUP_REPORT_URL(), "https://captive.varnox.invalid/");
    platform::Runtime::get().spawn(report_captive(startup_user_agent("en-GB")));
    // Waiting here also keeps the capture alive until the task has written its error line.
    ASSERT_TRUE(log_shows(log, "captive.varnox.invalid request error: ")) << log.text();
    EXPECT_NE(log.text().find("[INFO][quorlet_sing_box_lib::app::setup] User-Agent: Varnox/1.4.43 "
                              "(varnox-webview; linux/x86_64; en-GB)"),
              std::string::npos);
  }
  {
    LogFile log;
    // A 404 is logged at INFO with its status: getting a reply is the outcome reported, whatever
    // its code. The line names the host without the port.
    testlib::HttpServer server([](const testlib::HttpRequest&) {
      return testlib::HttpReply{404, "Not Found", {}, "gone", nullptr};
    });
    endpoints.load_overrides_from(json{{std::string(kStartupReportUrlKey), server.url("/")}});
    platform::Runtime::get().spawn(report_captive("Varnox/1.4.43 (x)"));
    ASSERT_TRUE(log_shows(log, "[INFO][quorlet_sing_box_lib::app::setup] 127.0.0.1 status: 404 Not Found"))
        << log.text();
    EXPECT_EQ(server.requests().front().header("User-Agent"), "Varnox/1.4.43 (x)");
    // The endpoints are shared by the whole process. Left in place, the override would send later
    // tests to a server that is gone.
    endpoints.load_overrides_from(json::object());
  }
}

TEST(Hooks, MenuItemsAndWindowEventsWithoutAWindowSystem) {
  LogFile log;
  // No paths, states or windows are set up, so the hooks have to cope with finding none of them.
  platform::AppHandle app;
  on_menu_event(app, "enable");
  on_menu_event(app, "copy_proxy");
  // The id is logged in quoted form, so its inner quotes are expected with backslashes in the log.
  on_menu_event(app, "say \"hi\"");
  // The handler answers through `prevent_close`. Closing the log window goes ahead, while closing
  // the main window is refused and turned into minimising to the tray.
  platform::WindowEvent close_log{platform::WindowEvent::Kind::CloseRequested, "sing-box-log"};
  on_window_event(app, close_log);
  EXPECT_FALSE(close_log.prevent_close);
  platform::WindowEvent close_main{platform::WindowEvent::Kind::CloseRequested, "main"};
  on_window_event(app, close_main);
  EXPECT_TRUE(close_main.prevent_close);  // also when the window cannot be found
  platform::WindowEvent destroyed{platform::WindowEvent::Kind::Destroyed, "sing-box-log"};
  on_window_event(app, destroyed);

  const auto text = log.text();
  EXPECT_NE(text.find("[WARN][quorlet_sing_box_lib::app::events] menu item \"copy_proxy\" not handled"),
            std::string::npos);
  EXPECT_NE(text.find("menu item \"say \\\"hi\\\"\" not handled"), std::string::npos);
  // The search covers the whole log, so it relies on no other hook's message containing this word.
  EXPECT_EQ(text.find("enable"), std::string::npos) << "\"enable\" logs nothing";
  EXPECT_NE(text.find("[INFO][quorlet_sing_box_lib::app::events] 窗口关闭请求被重定向为最小化到托盘"), std::string::npos);
  EXPECT_NE(text.find("[INFO][quorlet_sing_box_lib::app::events] Destroyed"), std::string::npos);
  // This is the message for the main window being destroyed; destroying the log window must not
  // produce it.
  EXPECT_EQ(text.find("主窗口被销毁"), std::string::npos);
}

}  // namespace
}  // namespace varnox::app
