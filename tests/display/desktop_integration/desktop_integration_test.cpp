// The real application on a display of its own, with a window manager, a
// private session bus and, where a test needs it, a stand-in settings portal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "app_process.hpp"
#include "private_display.hpp"
#include "stand_in_portal.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOurPage = "location.protocol === 'varnox:' && document.readyState === 'complete'";
constexpr const char* kPrefersDark = "matchMedia('(prefers-color-scheme: dark)').matches";

// One display with a window manager for the whole suite: the app's windows
// are managed (minimising needs a manager) and the run's shared display is
// left alone.
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new PrivateDisplay(/*with_window_manager=*/true);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  static json set_theme(AppProcess& app, const json& value) {
    return app.invoke("plugin:window|set_theme", {{"value", value}});
  }

  static PrivateDisplay* display_;
};
PrivateDisplay* DesktopTest::display_ = nullptr;

// The portal of a current desktop answers ReadOne; one before version 2 only
// Read, with the value wrapped once more.
class PortalTheme : public DesktopTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Hands the portal's name to a new stand-in holding `value` and waits until
  // the app has read it. The app handles bus messages in the order they came
  // and reads the portal again whenever its name reappears, so from then on
  // every change signalled before has been handled: what the page shows next
  // is the app's answer to them, not a race with them.
  void handled(std::unique_ptr<StandInPortal>& portal, const SessionBus& bus, std::uint32_t value) {
    portal.reset();
    portal = std::make_unique<StandInPortal>(bus.address(), value, GetParam());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (portal->reads() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the app did not read the new portal";
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_P(PortalTheme, PagesFollowTheDesktopUnlessAThemeIsChosen) {
  SessionBus bus;
  auto portal = std::make_unique<StandInPortal>(bus.address(), /*color_scheme=*/1, GetParam());
  AppProcess app(bus);
  app.wait_for(kOurPage);
  // Read at start: dark.
  app.wait_for(kPrefersDark);
  EXPECT_GE(portal->reads(), 1);

  // The desktop turns light, then dark again: the page follows each change.
  portal->set_color_scheme(2);
  app.wait_for(std::string("!") + kPrefersDark);
  portal->set_color_scheme(1);
  app.wait_for(kPrefersDark);

  // A chosen theme wins over the desktop's changes...
  ASSERT_EQ(set_theme(app, "light"), json({{"ok", nullptr}}));
  app.wait_for(std::string("!") + kPrefersDark);
  portal->set_color_scheme(2);
  portal->set_color_scheme(1);
  ASSERT_NO_FATAL_FAILURE(handled(portal, bus, 1));
  EXPECT_EQ(app.script(std::string("return ") + kPrefersDark + ";"), false);
  EXPECT_EQ(app.invoke("plugin:window|theme"), json({{"ok", "light"}}));
  ASSERT_EQ(set_theme(app, "dark"), json({{"ok", nullptr}}));
  app.wait_for(kPrefersDark);
  portal->set_color_scheme(2);
  ASSERT_NO_FATAL_FAILURE(handled(portal, bus, 2));
  EXPECT_EQ(app.script(std::string("return ") + kPrefersDark + ";"), true);

  // ...and null follows the desktop again, at once (it turned light while the
  // dark theme was chosen) and on later changes.
  ASSERT_EQ(set_theme(app, nullptr), json({{"ok", nullptr}}));
  app.wait_for(std::string("!") + kPrefersDark);
  portal->set_color_scheme(1);
  app.wait_for(kPrefersDark);
  // "No preference" is the toolkit's own, which is light here.
  portal->set_color_scheme(0);
  app.wait_for(std::string("!") + kPrefersDark);

  EXPECT_EQ(set_theme(app, "blue").value("err", ""),
            "invalid args `value` for command `plugin:window|set_theme`: expected \"light\", \"dark\" or null");
}

INSTANTIATE_TEST_SUITE_P(Portals, PortalTheme, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnly" : "ReadOne"; });

TEST_F(DesktopTest, APortalThatStartsLaterIsReadWhenItAppears) {
  SessionBus bus;
  AppProcess app(bus);
  app.wait_for(kOurPage);
  EXPECT_EQ(app.script(std::string("return ") + kPrefersDark + ";"), false);
  StandInPortal portal(bus.address(), /*color_scheme=*/1);
  app.wait_for(kPrefersDark);
}

TEST_F(DesktopTest, DocumentHiddenFollowsHidingAndMinimising) {
  SessionBus bus;
  AppProcess app(bus);
  app.wait_for(kOurPage);
  app.wait_for("document.visibilityState === 'visible'");
  app.script("window.visibilityChanges = []; document.addEventListener('visibilitychange', "
             "() => window.visibilityChanges.push(document.visibilityState));");
  const json label = {{"label", "main"}};

  ASSERT_EQ(app.invoke("plugin:window|hide", label), json({{"ok", nullptr}}));
  app.wait_for("document.hidden && document.visibilityState === 'hidden'");
  ASSERT_EQ(app.invoke("plugin:window|show", label), json({{"ok", nullptr}}));
  app.wait_for("!document.hidden");

  ASSERT_EQ(app.invoke("plugin:window|minimize", label), json({{"ok", nullptr}}));
  app.wait_for("document.hidden");
  EXPECT_EQ(app.invoke("plugin:window|is_minimized", label), json({{"ok", true}}));
  EXPECT_EQ(app.invoke("plugin:window|is_visible", label), json({{"ok", true}}));
  ASSERT_EQ(app.invoke("plugin:window|set_focus", label), json({{"ok", nullptr}}));
  app.wait_for("!document.hidden");
  EXPECT_EQ(app.invoke("plugin:window|is_minimized", label), json({{"ok", false}}));

  // Each change reached the page as the event its polling listens to.
  EXPECT_EQ(app.script("return window.visibilityChanges;"), json({"hidden", "visible", "hidden", "visible"}));
}

// Pages read one table of outside addresses: every built-in default, with the
// run-time overrides over them.
TEST_F(DesktopTest, PagesGetEveryOutsideAddressDefault) {
  const char* kKeys[] = {"dns_servers",          "dns_probe_name",     "dns_fallback_server",  "allowlist_remote_url",
                         "accelerator_base_url", "captive_check_url",  "captive_redirect_endpoint",
                         "reachability_check_url", "updater_endpoints", "updater_pubkey",
                         "startup_report_url"};
  json defaults;
  {
    SessionBus bus;
    AppProcess app(bus);
    app.wait_for(kOurPage);
    defaults = app.script("return window.__VARNOX__.config.endpoints;");
  }
  for (const char* key : kKeys) {
    ASSERT_TRUE(defaults.contains(key)) << key << " missing from " << defaults.dump();
    const json& value = defaults[key];
    EXPECT_TRUE((value.is_string() && !value.get<std::string>().empty()) || (value.is_array() && !value.empty()))
        << key << ": " << value.dump();
  }
  EXPECT_TRUE(defaults["updater_endpoints"].is_array());
  EXPECT_TRUE(defaults["dns_servers"].is_array());

  testlib::TempDir dir;
  const fs::path overrides = dir / "endpoints.json";
  std::ofstream(overrides) << json{{"captive_check_url", "http://127.0.0.1:9/check"},
                                   {"dns_servers", {"127.0.0.1"}}}.dump();
  SessionBus bus;
  AppProcess app(bus, AppOptions{.env = {{"VARNOX_ENDPOINTS_FILE", overrides.string()}}});
  app.wait_for(kOurPage);
  json expected = defaults;
  expected["captive_check_url"] = "http://127.0.0.1:9/check";
  expected["dns_servers"] = {"127.0.0.1"};
  EXPECT_EQ(app.script("return window.__VARNOX__.config.endpoints;"), expected);
}

}  // namespace
}  // namespace varnox::testing
