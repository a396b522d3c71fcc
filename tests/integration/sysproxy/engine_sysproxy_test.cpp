// The engine's desktop-proxy operations and their "backend-log" relay,
// against the real gsettings and kreadconfig5/kwriteconfig5.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "engine/common/sysproxy.hpp"
#include "platform/log_setup.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tool_sandbox.hpp"

namespace varnox::engine {
namespace {

using platform::Json;
using testing::ToolSandbox;

// The bypass list as gsettings prints it, entry by entry and in order. It has to change together
// with `kBypassList`, which the tests compare separately.
constexpr const char* kIgnoreHosts =
    "['localhost', '127.0.0.1', '192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '172.29.0.0/16', '::1']";

// Gives each test its own desktop settings, log folder, configuration folder and app handle. What
// the operations report is seen in two places: page events gathered in `events_`, and log lines
// read back from the file.
class EngineSysproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::real_tool("gsettings").empty() || testing::real_tool("kwriteconfig5").empty()) {
      GTEST_SKIP() << "the desktop tools are not installed";
    }
    log::LogConfig log_config;
    log_config.directory = sandbox_.root() / "logs";
    log_config.to_stdout = false;
    log::configure(log_config);

    // `write_mixed_port` writes config.json into this folder, and `set_system_proxy` finds its
    // port there through the app's paths.
    app_config_ = sandbox_.root() / "app-config";
    std::filesystem::create_directories(app_config_);
    platform::AppPaths paths;
    paths.config_dir = app_config_;
    app_.set_paths(paths);
    app_.set_page_emitter([this](std::string_view event, const Json& payload) -> VoidResult {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      return {};
    });
  }

  // GoogleTest also runs this after a skipped SetUp, when no log has been configured.
  void TearDown() override { log::reset(); }

  // The messages this module wrote to the application log, in order.
  std::vector<std::string> log_messages() const {
    // Used only for its length. In a line containing
    // `[INFO][quorlet_sing_box_lib::engine::common::sysproxy] Proxy unset`, the search goes back
    // from the module tag to `[INFO]` and cuts 55 characters from there, leaving `Proxy unset`. A
    // line of another level is returned whole, so it fails any comparison with bare messages
    // instead of being lost.
    const std::string prefix = "[INFO][quorlet_sing_box_lib::engine::common::sysproxy] ";
    std::ifstream in(sandbox_.root() / "logs" / "Varnox.log");
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find("[quorlet_sing_box_lib::engine::common::sysproxy]"); at != std::string::npos) {
        const auto level_at = line.rfind("[INFO]", at);
        messages.push_back(level_at == std::string::npos ? line : line.substr(level_at + prefix.size()));
      }
    }
    return messages;
  }

  void write_mixed_port(int port) {
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // content is on disk before the next operation reads it.
    std::ofstream(app_config_ / "config.json", std::ios::trunc)
        << R"({"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":)" << port << "}]}";
  }

  // The payloads of every "backend-log" event so far, in order.
  std::vector<Json> backend_logs() {
    std::lock_guard lock(mutex_);
    std::vector<Json> result;
    for (const auto& [event, payload] : events_) {
      if (event == "backend-log") result.push_back(payload);
    }
    return result;
  }
  // Counts events of every name, unlike `backend_logs`.
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  ToolSandbox sandbox_;
  std::filesystem::path app_config_;
  platform::AppHandle app_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(EngineSysproxy, SetPointsTheDesktopAtTheMixedPortReadAfresh) {
  write_mixed_port(7890);
  ASSERT_TRUE(set_system_proxy(app_));
  // The first element of a payload is 0 for progress and success, and 1 for a failure, as the
  // failed clear further down shows.
  EXPECT_EQ(backend_logs(), (std::vector<Json>{Json::array({0, "Start set system proxy: 127.0.0.1:7890"})}));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.https", "port"), "7890");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);
  auto bypass = sysproxy::Sysproxy::get_bypass();
  ASSERT_TRUE(bypass);
  EXPECT_EQ(*bypass, kBypassList);

  // A port change between two sets is picked up by the second.
  write_mixed_port(7891);
  ASSERT_TRUE(set_system_proxy(app_));
  // The event of the first set is still in the list, so only the last one is compared.
  EXPECT_EQ(backend_logs().back(), Json::array({0, "Start set system proxy: 127.0.0.1:7891"}));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.http", "port"), "7891");
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Proxy set to 127.0.0.1:7890", "Proxy set to 127.0.0.1:7891"}));
}

// No config.json is written here. A missing file is not an error: the port falls back to 6789.
TEST_F(EngineSysproxy, SetWithoutConfigurationUsesTheDefaultPort) {
  ASSERT_TRUE(set_system_proxy(app_));
  EXPECT_EQ(backend_logs(), (std::vector<Json>{Json::array({0, "Start set system proxy: 127.0.0.1:6789"})}));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "port"), "6789");
}

TEST_F(EngineSysproxy, ClearSwitchesOffAndKeepsHostPortAndBypass) {
  write_mixed_port(7890);
  ASSERT_TRUE(set_system_proxy(app_));
  // Installed after the set, so the recorded runs are those of the clear alone.
  sandbox_.recording_wrapper("gsettings");

  ASSERT_TRUE(clear_system_proxy(app_));
  auto logs = backend_logs();
  // One message from the set and two from the clear.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].dump(), R"([0,"Start unset system proxy"])");
  EXPECT_EQ(logs[2], Json::array({0, "System proxy unset successfully"}));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Proxy set to 127.0.0.1:7890", "Proxy unset"}));

  const auto writes = sandbox_.set_runs_of("gsettings");
  // The clear writes the mode and nothing else, which is why host, port and bypass list below keep
  // the values of the set.
  EXPECT_EQ(writes, (std::vector<std::vector<std::string>>{{"set", "org.gnome.system.proxy", "mode", "'none'"}}));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "port"), "7890");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);
}

TEST_F(EngineSysproxy, ClearWhenNothingWasSetStillWritesTheSwitchedOffState) {
  sandbox_.recording_wrapper("gsettings");
  ASSERT_TRUE(clear_system_proxy(app_));
  auto runs = sandbox_.runs_of("gsettings");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().args, (std::vector<std::string>{"set", "org.gnome.system.proxy", "mode", "'none'"}));
  // GNOME's default mode is already `none`, so asking gsettings would give the same answer had
  // nothing been written. The key file shows that the value was really stored.
  EXPECT_NE(testing::read_file(sandbox_.config_home() / "glib-2.0" / "settings" / "keyfile").find("mode='none'"),
            std::string::npos);
}

TEST_F(EngineSysproxy, KdeSetAndClear) {
  sandbox_.set_env("XDG_CURRENT_DESKTOP", "KDE");
  write_mixed_port(7890);
  ASSERT_TRUE(set_system_proxy(app_));
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "ProxyType"), "1");
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "httpsProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "NoProxyFor"), std::string(kBypassList));

  ASSERT_TRUE(clear_system_proxy(app_));
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "ProxyType"), "0");
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(backend_logs(), (std::vector<Json>{
                                Json::array({0, "Start set system proxy: 127.0.0.1:7890"}),
                                Json::array({0, "Start unset system proxy"}),
                                Json::array({0, "System proxy unset successfully"}),
                            }));
}

TEST_F(EngineSysproxy, DesktopWhoseToolCannotStart) {
  const std::string os_text = "No such file or directory (os error 2)";
  for (std::string desktop : {"GNOME", "KDE"}) {
    sandbox_.set_env("XDG_CURRENT_DESKTOP", desktop);
    sandbox_.hide_all_tools();
    write_mixed_port(7890);
    {
      // Drops the events of the previous desktop, so the exact lists below hold in both passes.
      std::lock_guard lock(mutex_);
      events_.clear();
    }

    auto set = set_system_proxy(app_);
    ASSERT_FALSE(set) << desktop;
    EXPECT_EQ(set.error(), os_text) << desktop;
    // The start message goes out before any tool is run. A failed set adds no failure event and
    // reports only through its returned error, whereas a failed clear does both.
    EXPECT_EQ(backend_logs(), (std::vector<Json>{Json::array({0, "Start set system proxy: 127.0.0.1:7890"})}))
        << desktop;

    // The text is built in layers: `platform_clear_system_proxy` names the failing step, and
    // `clear_system_proxy` puts its own prefix before that. Clearing reads the current proxy
    // first, so with no tools it fails at the get step.
    const std::string text = "clear system proxy failed: Sysproxy::get_system_proxy failed: " + os_text;
    auto clear = clear_system_proxy(app_);
    ASSERT_FALSE(clear) << desktop;
    EXPECT_EQ(clear.error(), text) << desktop;
    EXPECT_EQ(backend_logs(), (std::vector<Json>{
                                  Json::array({0, "Start set system proxy: 127.0.0.1:7890"}),
                                  Json::array({0, "Start unset system proxy"}),
                                  Json::array({1, text}),
                              }))
        << desktop;

    auto direct = platform_clear_system_proxy();
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Sysproxy::get_system_proxy failed: " + os_text);
  }
  // Failures are reported to the caller and the pages, not to the log.
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(EngineSysproxy, WriteFailureDuringClearNamesTheSetStep) {
  // Reads work, but the tool is gone by the time the switched-off state is
  // written.
  sandbox_.only_stubs_on_path();
  // For `get <schema> ignore-hosts` the third argument matches: the stub deletes itself, then
  // still runs the real tool by its full path, so that read succeeds. The next call finds no
  // gsettings on PATH. This relies on `ignore-hosts` being the last key read before the mode is
  // written.
  sandbox_.stub("gsettings", "[ \"$3\" = ignore-hosts ] && /bin/rm -f \"$0\"\n"
                             "exec '" + testing::real_tool("gsettings") + "' \"$@\"");
  auto clear = platform_clear_system_proxy();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), "Sysproxy::set_system_proxy failed: No such file or directory (os error 2)");
}

TEST_F(EngineSysproxy, PlatformOperationsSendNoEvents) {
  // Port and bypass list are passed in directly, so this layer needs no config.json.
  ASSERT_TRUE(platform_set_system_proxy(7000, kBypassList));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "port"), "7000");
  ASSERT_TRUE(platform_clear_system_proxy());
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(event_count(), 0u);
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(EngineSysproxy, FailedEmissionDoesNotStopTheWork) {
  // Replaces the recording emitter of the fixture, so `events_` stays empty here and the messages
  // are gathered through a listener.
  app_.set_page_emitter([](std::string_view, const Json&) -> VoidResult { return Err("no window"); });
  std::vector<Json> heard;
  app_.listen("backend-log", [&heard](const Json& payload) { heard.push_back(payload); });
  write_mixed_port(7890);
  ASSERT_TRUE(set_system_proxy(app_));
  ASSERT_TRUE(clear_system_proxy(app_));
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  // Backend listeners still hear every message.
  EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
}  // namespace varnox::engine
