// Framework services called from a page through ui/src/platform, in the real
// application under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "page_session.hpp"

namespace varnox::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ServicesTest : public ::testing::Test {
 protected:
  SessionBus bus_;
};

json ok(const json& value) { return json{{"ok", value}}; }

TEST_F(ServicesTest, AppFactsAndIcon) {
  AppProcess app(bus_);
  open_test_page(app);
  EXPECT_EQ(page_call(app, "varnoxTest.app.getName()"), ok("Varnox"));
  EXPECT_EQ(page_call(app, "varnoxTest.app.getVersion()"), ok("1.4.43"));
  EXPECT_EQ(page_call(app, "varnoxTest.app.getIdentifier()"), ok("cloud.quorlet.varnox"));
  // The default window icon arrives as PNG bytes.
  EXPECT_EQ(page_call(app, "varnoxTest.app.defaultWindowIcon().then(b => Array.from(b.slice(0, 8)))"),
            ok(json::array({137, 80, 78, 71, 13, 10, 26, 10})));
}

TEST_F(ServicesTest, WindowQueriesAndStateChanges) {
  AppProcess app(bus_);
  open_test_page(app);
  const std::string self = "varnoxTest.window.getCurrentWindow()";
  EXPECT_EQ(page_call(app, self + ".label"), ok(kTestWindow));
  EXPECT_EQ(page_call(app, self + ".title()"), ok(kTestWindow));
  EXPECT_EQ(page_call(app, self + ".isVisible()"), ok(true));
  EXPECT_EQ(page_call(app, self + ".scaleFactor()"), ok(1.0));
  EXPECT_EQ(page_call(app, "varnoxTest.window.getAllWindows().then(ws => ws.map(w => w.label).sort())"),
            ok(json::array({"main", kTestWindow})));

  // The test control's windows are created at 800 x 600.
  auto size = page_call(app, self + ".innerSize()");
  EXPECT_EQ(size, ok(json{{"width", 800}, {"height", 600}}));
  auto outer = page_call(app, self + ".outerSize()")["ok"];
  EXPECT_GE(outer["width"].get<int>(), 800);
  EXPECT_GE(outer["height"].get<int>(), 600);
  EXPECT_TRUE(page_call(app, self + ".outerPosition()")["ok"].contains("x"));
  EXPECT_TRUE(page_call(app, self + ".innerPosition()")["ok"].contains("y"));

  // The monitor of the window is Xvfb's one screen.
  auto monitor = app.invoke("plugin:window|current_monitor", {{"label", kTestWindow}}, kTestWindow);
  ASSERT_TRUE(monitor.contains("ok")) << monitor.dump();
  EXPECT_GT(monitor["ok"]["size"]["width"].get<int>(), 0);
  EXPECT_EQ(monitor["ok"]["scaleFactor"], 1.0);
  auto monitors = app.invoke("plugin:window|available_monitors", json::object(), kTestWindow);
  ASSERT_EQ(monitors["ok"].size(), 1u) << monitors.dump();

  // Another window by label: hide and show the main window.
  const std::string main = "new (varnoxTest.window.getCurrentWindow().constructor)('main')";
  EXPECT_EQ(page_call(app, main + ".show()"), ok(nullptr));
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), true);
  EXPECT_EQ(page_call(app, main + ".isVisible()"), ok(true));
  EXPECT_EQ(page_call(app, main + ".hide()"), ok(nullptr));
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), false);
  EXPECT_EQ(page_call(app, main + ".minimize()"), ok(nullptr));
  EXPECT_EQ(page_call(app, main + ".isMinimized()")["ok"].is_boolean(), true);
  EXPECT_EQ(page_call(app, main + ".setFocus()"), ok(nullptr));

  // Theme: a page's choice, then the desktop's again.
  EXPECT_EQ(page_call(app, self + ".setTheme('dark')"), ok(nullptr));
  EXPECT_EQ(page_call(app, self + ".theme()"), ok("dark"));
  EXPECT_EQ(page_call(app, self + ".setTheme('light')"), ok(nullptr));
  EXPECT_EQ(page_call(app, self + ".theme()"), ok("light"));
  EXPECT_EQ(page_call(app, self + ".setTheme(null)"), ok(nullptr));
  EXPECT_EQ(page_call(app, self + ".theme()"), ok("light"));
  EXPECT_EQ(page_call(app, self + ".setTheme('blue')")["err"],
            "invalid args `value` for command `plugin:window|set_theme`: expected \"light\", \"dark\" or null");

  // Unknown window and missing label.
  EXPECT_EQ(page_call(app, "new (varnoxTest.window.getCurrentWindow().constructor)('nope').isVisible()"),
            (json{{"err", "window not found: nope"}}));
  auto missing = app.invoke("plugin:window|show", json::object(), kTestWindow);
  EXPECT_EQ(missing["err"],
            "invalid args `label` for command `plugin:window|show`: command show missing required key label");

  // Webviews: one per window, sized like its window's content.
  EXPECT_EQ(app.invoke("plugin:webview|webview_size", {{"label", kTestWindow}}, kTestWindow),
            ok(json{{"width", 800}, {"height", 600}}));
  auto webviews = app.invoke("plugin:webview|get_all_webviews", json::object(), kTestWindow);
  EXPECT_EQ(webviews["ok"].size(), 2u) << webviews.dump();

  // "close" asks the window (the main window's handler may refuse);
  // "destroy" ends a window for good.
  EXPECT_EQ(app.invoke("plugin:window|destroy", {{"label", kTestWindow}}, "main"), ok(nullptr));
  for (int i = 0; i < 50 && app.op({{"op", "windows"}}).size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(app.op({{"op", "windows"}}), json::array({"main"}));
}

// The main window asks for no position: it lands where the system puts any
// new window (here, with no window manager, where the test window landed),
// not in the middle of the screen.
TEST_F(ServicesTest, TheMainWindowIsPlacedByTheSystemNotCentred) {
  AppProcess app(bus_);
  open_test_page(app);
  const std::string self = "varnoxTest.window.getCurrentWindow()";
  const std::string main = "new (varnoxTest.window.getCurrentWindow().constructor)('main')";
  ASSERT_EQ(page_call(app, main + ".show()"), ok(nullptr));
  const json placed = page_call(app, self + ".outerPosition()");
  ASSERT_TRUE(placed.contains("ok")) << placed.dump();
  EXPECT_EQ(page_call(app, main + ".outerPosition()"), placed);
}

TEST_F(ServicesTest, RefusedCommandsAreRejectedWithTheReason) {
  AppProcess app(bus_);
  open_test_page(app);
  open_test_page(app, "elsewhere");
  struct Case {
    const char* window;
    const char* expression;
    const char* error;
  };
  const Case cases[] = {
      // A window the grant does not name gets nothing, however harmless.
      {"elsewhere", "varnoxTest.clipboard.writeText('x')",
       "plugin:clipboard-manager|write_text not allowed: the window `elsewhere` has no permission for it"},
      {"elsewhere", "varnoxTest.app.getName()",
       "plugin:app|name not allowed: the window `elsewhere` has no permission for it"},
      // A granted window, a command outside the grant.
      {kTestWindow, "varnoxTest.invoke('plugin:window|unminimize', {label: 'main'})",
       "plugin:window|unminimize not allowed: the window `sing-box-log` has no permission for it"},
      {kTestWindow, "varnoxTest.invoke('plugin:shell|execute', {program: 'sh', args: ['-c', 'true']})",
       "program not allowed on the configured shell scope: sh"},
      {kTestWindow, "varnoxTest.invoke('plugin:shell|kill', {pid: 1})",
       "no child process with pid 1 was started by a page"},
      {kTestWindow, "varnoxTest.invoke('plugin:resources|close', {rid: 99})", "resource id 99 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(page_call(app, c.expression, c.window), (json{{"err", c.error}}));
  }
  // Refusals change nothing: the page still works.
  EXPECT_EQ(page_call(app, "varnoxTest.app.getName()"), ok("Varnox"));
}

TEST_F(ServicesTest, EmitToReachesOnlyTheTargetWindow) {
  AppProcess app(bus_);
  open_test_page(app);
  open_test_page(app, "main-copy");  // a second test page, to hear what it must not
  const std::string record = "window.__heard = []; varnoxTest.listen('ping', m => window.__heard.push(m.payload)); return true;";
  app.script(record, kTestWindow);
  app.script(record, "main-copy");
  EXPECT_EQ(page_call(app, "varnoxTest.emitTo('sing-box-log', 'ping', {n: 1})"), ok(nullptr));
  app.wait_for("window.__heard.length === 1", kTestWindow);
  EXPECT_EQ(app.script("return window.__heard;", kTestWindow), json::array({json{{"n", 1}}}));
  EXPECT_EQ(app.script("return window.__heard;", "main-copy"), json::array());
  EXPECT_EQ(page_call(app, "varnoxTest.emitTo('nope', 'ping', 1)"), (json{{"err", "window not found: nope"}}));
}

TEST_F(ServicesTest, ClipboardTextReachesOtherPrograms) {
  AppProcess app(bus_);
  open_test_page(app);
  const std::string text = "subscription: https://example.test/sub?t=ü";
  EXPECT_EQ(page_call(app, "varnoxTest.clipboard.writeText(" + js(text) + ")"), ok(nullptr));
  // This test process is another X client reading the CLIPBOARD selection.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  gchar* read = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read), text);
  g_free(read);
}

TEST_F(ServicesTest, StartUpDeepLinkIsTheOnlyArgumentOfAConfiguredScheme) {
  struct Case {
    std::vector<std::string> args;
    json expected;
  };
  const std::string link = "quorlet-networktools://config?data=abc&apply=1";
  const Case cases[] = {
      {{link}, json::array({link})},
      {{"QUORLET-NETWORKTOOLS://config?data=x"}, json::array({"QUORLET-NETWORKTOOLS://config?data=x"})},
      {{"--silent", link}, nullptr},
      {{"https://example.test/"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    AppProcess app(bus_, AppOptions{.args = c.args});
    open_test_page(app);
    EXPECT_EQ(page_call(app, "varnoxTest.deepLink.getCurrent()"), ok(c.expected));
  }
}

}  // namespace
}  // namespace varnox::testing
