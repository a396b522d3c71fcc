// Native dialogs opened from a page, answered as the user would (the test
// control presses a dialog's button or picks files in a file chooser).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "page_session.hpp"

namespace varnox::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json ok(const json& value) { return json{{"ok", value}}; }

// Starts `expression` in the page without awaiting it; its outcome lands in
// window.__outcome.
void start(AppProcess& app, const std::string& expression) {
  app.script("window.__outcome = undefined; (async () => { try { window.__outcome = {ok: (await (" + expression +
             ")) ?? null}; } catch (e) { window.__outcome = {err: String(e)}; } })(); return true;", kTestWindow);
}

json outcome(AppProcess& app) { return app.wait_for("window.__outcome", kTestWindow); }

// The newest dialog, once one is on screen.
json wait_dialog(AppProcess& app) {
  for (int i = 0; i < 100; ++i) {
    auto info = app.op({{"op", "dialog"}});
    if (!info.is_null()) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("no dialog appeared");
}

class DialogsTest : public ::testing::Test {
 protected:
  SessionBus bus_;
};

TEST_F(DialogsTest, MessageKindsButtonsAndAnswers) {
  AppProcess app(bus_);
  open_test_page(app);
  struct Case {
    const char* expression;
    const char* message_type;
    json buttons;
    const char* response;
    json expected;
  };
  const Case cases[] = {
      {"varnoxTest.dialog.message('Saved', 'Title A')", "info", {"OK"}, "ok", nullptr},
      {"varnoxTest.dialog.message('Broken', {title: 'E', kind: 'error'})", "error", {"OK"}, "close", nullptr},
      {"varnoxTest.dialog.confirm('Apply?', {kind: 'warning'})", "warning", {"Cancel", "OK"}, "ok", true},
      {"varnoxTest.dialog.confirm('Apply?')", "info", {"Cancel", "OK"}, "cancel", false},
      {"varnoxTest.dialog.confirm('Apply?')", "info", {"Cancel", "OK"}, "close", false},
      {"varnoxTest.dialog.ask('Update?', {okLabel: 'Now', cancelLabel: 'Later'})", "info", {"Later", "Now"}, "yes", true},
      {"varnoxTest.dialog.ask('Update?')", "info", {"No", "Yes"}, "no", false},
      {"varnoxTest.dialog.ask('Update?')", "info", {"No", "Yes"}, "close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " answered " + c.response);
    start(app, c.expression);
    auto info = wait_dialog(app);
    EXPECT_EQ(info["kind"], "message");
    EXPECT_EQ(info["messageType"], c.message_type);
    EXPECT_EQ(info["buttons"], c.buttons);
    EXPECT_EQ(info["modal"], true);
    EXPECT_EQ(info["parent"], kTestWindow);  // modal to the calling window
    app.op({{"op", "dialog"}, {"response", c.response}});
    EXPECT_EQ(outcome(app), ok(c.expected));
  }
  // The raw answers, with the button names the page's contract gives.
  app.script("window.__outcome = undefined; return true;", kTestWindow);
  start(app, "varnoxTest.invoke('plugin:dialog|message', {message: 'm', buttons: 'YesNo'})");
  wait_dialog(app);
  app.op({{"op", "dialog"}, {"response", "yes"}});
  EXPECT_EQ(outcome(app), ok("Yes"));
  // The text is shown as given, never as markup.
  start(app, "varnoxTest.dialog.message('<b>a & b</b>')");
  EXPECT_EQ(wait_dialog(app)["text"], "<b>a & b</b>");
  app.op({{"op", "dialog"}, {"response", "ok"}});
  outcome(app);
  // Bad arguments are refused before anything is shown.
  EXPECT_EQ(page_call(app, "varnoxTest.invoke('plugin:dialog|message', {message: 'm', kind: 'loud'})"),
            (json{{"err", "invalid args `kind` for command `plugin:dialog|message`: unknown variant `\"loud\"`"}}));
  EXPECT_EQ(app.op({{"op", "dialog"}}), nullptr);
}

TEST_F(DialogsTest, OpenAndSaveChooseFilesThatBecomeReadable) {
  AppProcess app(bus_);
  open_test_page(app);
  const fs::path folder = app.home() / "Documents";
  fs::create_directories(folder);
  std::ofstream(folder / "a.json") << "A";
  std::ofstream(folder / "b.json") << "B";
  const std::string a = (folder / "a.json").string(), b = (folder / "b.json").string();

  // A dialog that allows several files answers a list (the simulated user
  // picks one: the chooser keeps one pending selection while it loads).
  start(app, "varnoxTest.dialog.open({multiple: true, filters: [{name: 'JSON', extensions: ['json']}]})");
  auto info = wait_dialog(app);
  EXPECT_EQ(info["action"], "open");
  EXPECT_EQ(info["multiple"], true);
  app.op({{"op", "dialog"}, {"response", "accept"}, {"paths", {b}}});
  EXPECT_EQ(outcome(app), ok(json::array({b})));
  EXPECT_EQ(page_call(app, "varnoxTest.fs.readTextFile(" + js(b) + ")"), ok("B"));
  // The grant is for the chosen file only.
  EXPECT_TRUE(page_call(app, "varnoxTest.fs.readTextFile(" + js(a) + ")").contains("err"));

  // One file; cancelling answers null.
  start(app, "varnoxTest.dialog.open({title: 'Pick one'})");
  EXPECT_EQ(wait_dialog(app)["title"], "Pick one");
  app.op({{"op", "dialog"}, {"response", "accept"}, {"paths", {a}}});
  EXPECT_EQ(outcome(app), ok(a));
  start(app, "varnoxTest.dialog.open()");
  wait_dialog(app);
  app.op({{"op", "dialog"}, {"response", "cancel"}});
  EXPECT_EQ(outcome(app), ok(nullptr));

  // Save: the default name is offered; the chosen path becomes writable.
  const std::string target = (folder / "export.json").string();
  start(app, "varnoxTest.dialog.save({defaultPath: " + js(target) + "})");
  info = wait_dialog(app);
  EXPECT_EQ(info["action"], "save");
  EXPECT_EQ(info["currentName"], "export.json");
  app.op({{"op", "dialog"}, {"response", "accept"}, {"paths", {target}}});
  EXPECT_EQ(outcome(app), ok(target));
  EXPECT_EQ(page_call(app, "varnoxTest.fs.writeTextFile(" + js(target) + ", 'saved')"), ok(nullptr));
  std::ifstream in(target);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "saved");
  start(app, "varnoxTest.dialog.save()");
  wait_dialog(app);
  app.op({{"op", "dialog"}, {"response", "close"}});
  EXPECT_EQ(outcome(app), ok(nullptr));
}

}  // namespace
}  // namespace varnox::testing
