// OS information, the XDG autostart entry and process exit/restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/plugins/autostart.hpp"
#include "platform/plugins/os_info.hpp"
#include "platform/plugins/process_plugin.hpp"
#include "plugin_call.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/eventually.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::call_plugin;
using test::error;
using test::ok;

// The cases fix the precedence: LC_ALL wins over LC_MESSAGES, which wins over LANG. The encoding
// or modifier is cut off and the underscore becomes a hyphen, so de_DE@euro gives de-DE. C, POSIX
// and nothing set at all give no locale.
TEST(OsInfo, LocaleComesFromTheEnvironmentAsALanguageTag) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh-CN"},
      {std::nullopt, "en_GB.UTF-8", "zh_CN.UTF-8", "en-GB"},
      {"de_DE@euro", "en_GB.UTF-8", "zh_CN.UTF-8", "de-DE"},
      {std::nullopt, std::nullopt, "C.UTF-8", std::nullopt},
      {std::nullopt, std::nullopt, "POSIX", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testlib::EnvGuard env;
    // All three variables are given in each case, because one inherited from the shell that runs
    // the tests could outrank the one under test.
    env.set("LC_ALL", c.lc_all).set("LC_MESSAGES", c.lc_messages).set("LANG", c.lang);
    EXPECT_EQ(platform::os_info::locale(), c.expected) << c.lang.value_or("(unset)");
  }
}

TEST(OsInfo, PluginAnswersEveryGrantedCommand) {
  platform::AppHandle app;
  platform::OsPlugin plugin;
  // LC_ALL outranks the other two variables, so this one setting decides the locale answer on any
  // machine.
  testlib::EnvGuard env("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(ok(call_plugin(plugin, app, "platform")), "linux");
  EXPECT_EQ(ok(call_plugin(plugin, app, "os_type")), "linux");
  EXPECT_EQ(ok(call_plugin(plugin, app, "family")), "unix");
  EXPECT_EQ(ok(call_plugin(plugin, app, "arch")), "x86_64");
  EXPECT_EQ(ok(call_plugin(plugin, app, "exe_extension")), "");
  EXPECT_EQ(ok(call_plugin(plugin, app, "locale")), "zh-CN");
  // The version differs between machines, so the test asks only for a non-empty string; get throws
  // if the answer is not a string.
  EXPECT_FALSE(ok(call_plugin(plugin, app, "version")).get<std::string>().empty());
  EXPECT_FALSE(call_plugin(plugin, app, "hostname").handled);
}

// These are the inputs for which os_info::locale() gives nothing. The plugin command puts en-US in
// its place, so a page gets a usable tag here too.
TEST(OsInfo, PagesGetEnglishForTheCAndPosixLocales) {
  platform::AppHandle app;
  platform::OsPlugin plugin;
  for (const std::optional<std::string>& lang : {std::optional<std::string>("C.UTF-8"), std::optional<std::string>("POSIX"),
                                                std::optional<std::string>()}) {
    testlib::EnvGuard env;
    env.set("LC_ALL", std::nullopt).set("LC_MESSAGES", std::nullopt).set("LANG", lang);
    EXPECT_EQ(ok(call_plugin(plugin, app, "locale")), "en-US") << lang.value_or("(unset)");
  }
}

TEST(Autostart, EntryCarriesTheSilentArgumentAndCanBeSwitchedOffAndOn) {
  testlib::TempDir dir{"autostart"};
  // Points the configuration directory at the temporary one, so the entry is written there and not
  // into the real session's autostart.
  testlib::EnvGuard env("XDG_CONFIG_HOME", dir.path().string());
  platform::AppHandle app;
  // The space in the path is deliberate: it forces the Exec line to quote the program.
  platform::AutostartPlugin plugin(platform::Autostart("Varnox", {"--silent"}, "/opt/Var nox/varnox"));
  const fs::path entry = dir / "autostart/Varnox.desktop";

  EXPECT_EQ(ok(call_plugin(plugin, app, "is_enabled")), json(false));
  ok(call_plugin(plugin, app, "enable"));
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = testlib::TempDir::read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The newlines at both ends pin the whole line, so an extra argument or prefix would fail. Only
  // the path with the space is quoted, --silent is not.
  EXPECT_NE(text.find("\nExec=\"/opt/Var nox/varnox\" --silent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Varnox\n"), std::string::npos);
  EXPECT_EQ(ok(call_plugin(plugin, app, "is_enabled")), json(true));

  // Re-registering (disable, enable) rewrites the same entry.
  ok(call_plugin(plugin, app, "disable"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(ok(call_plugin(plugin, app, "is_enabled")), json(false));
  ok(call_plugin(plugin, app, "disable"));  // nothing to remove is fine
  ok(call_plugin(plugin, app, "enable"));
  EXPECT_EQ(testlib::TempDir::read(entry), text);
}

TEST(Autostart, UnderAnAppImageTheEntryStartsTheImageNotItsTemporaryMount) {
  testlib::TempDir dir{"autostart-appimage"};
  const fs::path image = dir.write("Var nox.AppImage", "image");
  // The fallback for an unusable APPIMAGE is the running program, which here is the test binary
  // itself.
  const fs::path running = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::optional<std::string> appimage;
    fs::path expected;
  } cases[] = {
      {image.string(), image},
      {std::nullopt, running},
      {"", running},
      {"relative/Varnox.AppImage", running},
      {(dir / "missing.AppImage").string(), running},
      {dir.path().string(), running},  // a directory is no image
  };
  // APPIMAGE counts only when it is an absolute path to an existing file. Unset, empty, relative,
  // missing and directory values all fall back to the running program.
  for (const auto& c : cases) {
    testlib::EnvGuard env;
    env.set("APPIMAGE", c.appimage).set("XDG_CONFIG_HOME", (dir / "config").string());
    EXPECT_EQ(platform::Autostart::launcher_path(), c.expected) << c.appimage.value_or("(unset)");
    // No path is passed, unlike in the test above, so the entry has to arrive at the launcher path
    // by itself; APPIMAGE must be set by then.
    const platform::Autostart autostart("Varnox", {"--silent"});
    EXPECT_NE(autostart.entry_text().find("\nExec=" + platform::desktop_exec_quote(c.expected.string()) + " --silent\n"),
              std::string::npos)
        << autostart.entry_text();
  }
}

TEST(Autostart, ExecQuotingFollowsTheDesktopEntryRules) {
  EXPECT_EQ(platform::desktop_exec_quote("/usr/bin/varnox"), "/usr/bin/varnox");
  EXPECT_EQ(platform::desktop_exec_quote("--silent"), "--silent");
  EXPECT_EQ(platform::desktop_exec_quote("/a b"), "\"/a b\"");
  // Two layers of escaping apply: quoting puts a backslash before the dollar sign, then the
  // desktop file's string rules double that backslash. The file thus holds two backslashes before
  // the $.
  EXPECT_EQ(platform::desktop_exec_quote("/a$b"), "\"/a\\\\$b\"");
  // By the same two layers one backslash becomes two and then four.
  EXPECT_EQ(platform::desktop_exec_quote("/a\\b"), "\"/a\\\\\\\\b\"");
  // A percent sign starts a field code in Exec, so a literal one is doubled.
  EXPECT_EQ(platform::desktop_exec_quote("100%"), "\"100%%\"");
}

TEST(Process, ExitEndsTheLoopWithTheCodeAndRestartStartsTheNewInstanceOnlyAtExit) {
  platform::AppHandle app;
  std::vector<int> exits;
  // Records the codes instead of ending anything, so the test can go on after an exit.
  app.set_exit_handler([&](int code) { exits.push_back(code); });

  testlib::TempDir dir{"process"};
  const fs::path marker = dir / "started";
  // The script writes its arguments to the marker, which shows both that it was started and with
  // what.
  const fs::path script = dir.write("relaunch.sh", "#!/bin/sh\necho \"$@\" > \"" + marker.string() + "\"\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::ProcessPlugin plugin({script.string(), "--from-restart"});

  EXPECT_TRUE(call_plugin(plugin, app, "exit", {{"code", 3}}, "main", std::chrono::milliseconds(50)).handled);
  EXPECT_EQ(exits, std::vector<int>{3});
  plugin.on_exit(app);  // an exit that is no restart starts nothing

  EXPECT_TRUE(call_plugin(plugin, app, "restart", json::object(), "main", std::chrono::milliseconds(50)).handled);
  // A restart ends the loop with code 0; the relaunch itself is left to on_exit.
  EXPECT_EQ(exits, (std::vector<int>{3, 0}));
  // While this instance still runs its loop (and holds its name), nothing starts.
  EXPECT_FALSE(fs::exists(marker));
  plugin.on_exit(app);
  // The new instance runs alongside the test, so its result is waited for. The shell creates the
  // marker before echo fills it, hence the wait for content and not for mere existence.
  EXPECT_TRUE(testlib::eventually([&] { return !testlib::TempDir::read(marker).empty(); }));
  EXPECT_EQ(testlib::TempDir::read(marker), "--from-restart\n");

  // A relaunch that cannot start keeps the application running and says why.
  platform::ProcessPlugin broken({"/nonexistent/varnox"});
  EXPECT_NE(error(call_plugin(broken, app, "restart")).find("cannot start /nonexistent/varnox"), std::string::npos);
  EXPECT_EQ(exits.size(), 2u);

  const auto own = platform::own_command_line();
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(fs::path(own[0]).is_absolute());
  // Tied to the file name of the test binary: renaming the build target means changing this too.
  EXPECT_EQ(fs::path(own[0]).filename(), "platform_services_test");
}

// The executable to start again is fixed when the program starts: after an
// update replaced it, /proc/self/exe names a deleted file; an AppImage's own
// file is $APPIMAGE.
TEST(Process, TheOwnCommandLineNamesTheAppImageAndNeverADeletedFile) {
  ::setenv("APPIMAGE", "/home/u/Apps/Varnox.AppImage", 1);
  // Nothing here creates the image file, yet its path is reported as it stands; launcher_path() in
  // contrast falls back when the file is missing.
  const auto image = platform::own_command_line();
  ::unsetenv("APPIMAGE");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image[0], "/home/u/Apps/Varnox.AppImage");

  // A copy of this very test program, run and deleted while it runs, reports
  // the path it was started from.
  testlib::TempDir dir{"process-deleted"};
  const fs::path copy = dir / "copy_of_test";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path out = dir / "own.txt";
  // The copy's path reaches the inner shell as $0. The filter limits the copy to the one helper
  // test, so it does not run this test again and copy itself without end.
  const std::string command = "sh -c '\"$0\" --gtest_filter=Process.PrintOwnCommandLineForTheDeletedCase >/dev/null 2>&1' '" + copy.string() +
                              "'";
  ::setenv("VARNOX_TEST_OWN_OUT", out.c_str(), 1);
  ::setenv("VARNOX_TEST_DELETE_SELF", copy.c_str(), 1);
  // Zero means that the helper test did not fail, but a skipped test also exits with zero. The two
  // checks after it show that the helper really did its work.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ::unsetenv("VARNOX_TEST_OWN_OUT");
  ::unsetenv("VARNOX_TEST_DELETE_SELF");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(testlib::TempDir::read(out), copy.string());
}

// Run by the test above in a copy of this program: deletes that copy, then
// writes what own_command_line reports.
TEST(Process, PrintOwnCommandLineForTheDeletedCase) {
  const char* out = std::getenv("VARNOX_TEST_OWN_OUT");
  const char* self = std::getenv("VARNOX_TEST_DELETE_SELF");
  // In an ordinary run of the whole program the variables are unset and there is nothing to do.
  if (!out || !self) GTEST_SKIP() << "run by TheOwnCommandLineNamesTheAppImageAndNeverADeletedFile";
  // The deletion must come before own_command_line is called, since from here on /proc/self/exe
  // names a deleted file.
  ASSERT_EQ(::unlink(self), 0);
  std::ofstream(out) << platform::own_command_line().at(0);
}

}  // namespace
}  // namespace varnox
