// Files and addresses handed between the page and the desktop: the opener
// and shell "open" through a recording xdg-open, and files dropped on a window.
#include <gtest/gtest.h>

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

// The shape page_call gives for a fulfilled call. A call that resolves to undefined is expected as
// ok(nullptr), since page_call turns undefined into null.
json ok(const json& value) { return json{{"ok", value}}; }

// A file that does not exist yet reads as an empty string instead of failing, which lets opened()
// poll the log before the first xdg-open call has created it.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recording xdg-open first on PATH for the application.
class DesktopToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/varnox-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tools_ = pattern;
    log_ = tools_ / "xdg-open.log";
    std::ofstream script(tools_ / "xdg-open");
    // "$*" joins the arguments into one line and >> appends, so each call adds one line to the
    // log, whichever process makes it.
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\n";
    script.close();
    // A newly written file has no execute bit, and a PATH search would pass over it to the
    // system's xdg-open.
    fs::permissions(tools_ / "xdg-open", fs::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (tools_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(tools_, ec);
  }

  // The lines xdg-open was called with, once `count` arrived.
  std::vector<std::string> opened(std::size_t count) {
    // Polls for up to about five seconds (100 rounds of 50 ms), rereading the whole log each time.
    // On timeout it returns what there is, so the caller's comparison fails and shows the lines
    // that did arrive.
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::istringstream in(read_all(log_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  // Each test's AppProcess is a local of the test body, so it is destroyed before TearDown deletes
  // the tools directory and before this bus goes away.
  SessionBus bus_;
  fs::path tools_;
  fs::path log_;
  std::string old_path_;
};

TEST_F(DesktopToolsTest, OpenerOpensOnlyScopedAddressesAndPaths) {
  AppProcess app(bus_);
  open_test_page(app);
  const fs::path config = app.home() / ".config" / "cloud.quorlet.varnox";
  fs::create_directories(config);
  std::ofstream(config / "notes.txt") << "n";

  struct Case {
    std::string expression;
    json expected;
  };
  // The upper-case HTTP case shows that the scheme matches in any case while the address is passed
  // on unchanged. The last path starts with the config folder as text, but its two ".." steps
  // climb through .config to the home directory, so it means .bashrc there; a plain prefix check
  // would let it through.
  const Case cases[] = {
      {"varnoxTest.opener.openUrl('https://example.test/a?b=1')", ok(nullptr)},
      {"varnoxTest.opener.openUrl('mailto:someone@example.test')", ok(nullptr)},
      {"varnoxTest.opener.openUrl('HTTP://example.test/upper')", ok(nullptr)},
      {"varnoxTest.invoke('plugin:shell|open', {path: 'tel:12345'})", ok(nullptr)},
      {"varnoxTest.opener.openPath(" + js((config / "notes.txt").string()) + ")", ok(nullptr)},
      // Refused: other schemes, a chosen program, paths outside the scope.
      {"varnoxTest.opener.openUrl('file:///etc/passwd')", {{"err", "Not allowed to open url file:///etc/passwd"}}},
      {"varnoxTest.opener.openUrl('javascript:alert(1)')", {{"err", "Not allowed to open url javascript:alert(1)"}}},
      {"varnoxTest.invoke('plugin:shell|open', {path: 'ftp://example.test/'})",
       {{"err", "Not allowed to open url ftp://example.test/"}}},
      {"varnoxTest.opener.openUrl('https://example.test/', 'sh')",
       {{"err", "invalid args `with` for command `plugin:opener|open_url`: choosing the program is not allowed"}}},
      {"varnoxTest.opener.openPath('/etc/passwd')", {{"err", "Not allowed to open path /etc/passwd"}}},
      {"varnoxTest.opener.openPath(" + js((config / ".." / ".." / ".bashrc").string()) + ")",
       {{"err", "Not allowed to open path " + (config / ".." / ".." / ".bashrc").string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(page_call(app, c.expression), c.expected);
  }
  // Without a file manager on the bus, revealing opens the item's folder.
  EXPECT_EQ(page_call(app, "varnoxTest.opener.revealItemInDir(" + js((config / "notes.txt").string()) + ")"),
            ok(nullptr));
  EXPECT_EQ(page_call(app, "varnoxTest.opener.revealItemInDir('/no/such/file')"),
            (json{{"err", "path does not exist: /no/such/file"}}));

  // One line for each accepted call. The last is the folder of notes.txt, from revealItemInDir;
  // the refused calls and the missing file have no entry, so a line from one of them breaks the
  // comparison.
  const std::vector<std::string> expected = {"https://example.test/a?b=1", "mailto:someone@example.test",
                                             "HTTP://example.test/upper", "tel:12345",
                                             (config / "notes.txt").string(), config.string()};
  auto lines = opened(expected.size());
  // Each call runs its own xdg-open process, so the order of lines in the log is not fixed; both
  // lists are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines, sorted);
}

TEST_F(DesktopToolsTest, DroppedFilesReachTheWindowsPageAndBecomeReadable) {
  AppProcess app(bus_);
  open_test_page(app);
  // Files outside every scope directory.
  const fs::path outside = app.home() / "Downloads";
  fs::create_directories(outside);
  std::ofstream(outside / "profile.json") << R"({"dropped":true})";
  std::ofstream(outside / "other.json") << "{}";
  const std::string dropped = (outside / "profile.json").string();
  const std::string other = (outside / "other.json").string();

  // Before the drop the page may not read it.
  auto before = page_call(app, "varnoxTest.fs.readTextFile(" + js(dropped) + ")");
  // Without this refusal first, the successful read after the drop would not show that the drop
  // gave the access.
  ASSERT_TRUE(before.contains("err")) << before.dump();

  // The registration is awaited, so the listener is in place before the drop is sent.
  app.script(
      "window.__drops = []; await varnoxTest.window.getCurrentWindow().onDragDropEvent(e => window.__drops.push(e));"
      "return true;",
      kTestWindow);
  // Wraps the main page's dispatchEvent to record drag-drop events, then passes every call on so
  // the page keeps working.
  app.script("window.__drops = []; window.__VARNOX__.__seen = [];"
             "const orig = window.__VARNOX__.dispatchEvent;"
             "window.__VARNOX__.dispatchEvent = function(n, p) { if (n === 'varnox://drag-drop') window.__VARNOX__.__seen.push(p); return orig.apply(this, arguments); };"
             "return true;",
             "main");
  app.op({{"op", "drop"}, {"window", kTestWindow}, {"paths", {dropped}}, {"x", 12}, {"y", 34}});
  app.wait_for("window.__drops.length === 1", kTestWindow);
  EXPECT_EQ(app.script("return window.__drops[0];", kTestWindow),
            (json{{"type", "drop"}, {"paths", {dropped}}, {"position", {{"x", 12}, {"y", 34}}}}));
  // Only the window it was dropped on hears of it.
  EXPECT_EQ(app.script("return window.__VARNOX__.__seen;", "main"), json::array());

  EXPECT_EQ(page_call(app, "varnoxTest.fs.readTextFile(" + js(dropped) + ")"), ok(R"({"dropped":true})"));
  // The grant is for that file alone.
  auto neighbour = page_call(app, "varnoxTest.fs.readTextFile(" + js(other) + ")");
  // The neighbour lies in the same folder, so a grant for the whole directory would show up here.
  EXPECT_TRUE(neighbour.contains("err")) << neighbour.dump();
}

}  // namespace
}  // namespace varnox::testing
