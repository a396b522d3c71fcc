// The shell command bodies: directories, the tray icon, the core's version
// and the directory opener, with real files and child processes.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/shell/shell_commands.hpp"
#include "commands/shell/startup_notices.hpp"
#include "config/app_config.hpp"
#include "platform/child_process.hpp"
#include "platform/plugins/store.hpp"
#include "platform/runtime.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::commands {
namespace {
namespace fs = std::filesystem;

// A settings file that did not parse is told to the page once, with its copy;
// a cache file the application fills again by itself is not.
TEST(StartupNotices, TheSettingsResetIsHandedOutOnceAndCachesAreLeftToTheLog) {
  // Both files are cut off in the middle of a value, so neither parses and both opens below must
  // fail.
  testlib::TempDir dir{"notices"};
  (void)platform::take_startup_notices();
  dir.write("data/settings.json", "{\"language\": ");
  dir.write("data/whitelist_cache.json", "[1, 2");
  // The cache file is opened first, yet two entries are expected further down and not three: its
  // failure must leave no entry, and the settings entry must still come first.
  EXPECT_FALSE(platform::Store::open(dir / "data/whitelist_cache.json"));
  EXPECT_FALSE(platform::Store::open(dir / "data/settings.json"));
  platform::record_startup_notice({platform::StartupNotice::Kind::DatabaseUnreadable, "/x/data.db", "", "Permission denied"});

  // Unqualified, this is the function of the commands namespace, which is given the settings path
  // and answers JSON; the platform one called above takes no argument and here just empties what
  // was recorded before the test.
  const auto notices = take_startup_notices(dir / "data/settings.json");
  ASSERT_EQ(notices.size(), 2u) << notices.dump();
  EXPECT_EQ(notices[0]["kind"], "settings_reset");
  EXPECT_EQ(notices[0]["file"], (dir / "data/settings.json").string());
  const std::string copy = notices[0]["copy"];
  // Just the start of the copy's name is compared; what follows "corrupt-" is left open. Reading
  // the copy back then shows that the broken text was kept byte for byte.
  EXPECT_TRUE(copy.starts_with((dir / "data/settings.json.corrupt-").string())) << copy;
  EXPECT_EQ(testlib::TempDir::read(copy), "{\"language\": ");
  // Compared as text, so the member order counts too, and a notice without a copy still carries an
  // empty "copy" member.
  EXPECT_EQ(notices[1].dump(), R"({"kind":"database_unreadable","file":"/x/data.db","copy":"","reason":"Permission denied"})");
  EXPECT_EQ(take_startup_notices(dir / "data/settings.json").dump(), "[]");
}

TEST(AppPaths, FollowTheXdgEnvironmentAndFailWithoutAHome) {
  platform::AppHandle app;
  testlib::EnvGuard env("HOME", "/home/ada");
  // One variable is set and two are unset, so a single call shows both rules: config_dir follows
  // XDG_CONFIG_HOME, while the data and cache directories fall back to places below HOME.
  env.set("XDG_CONFIG_HOME", "/elsewhere/config").set("XDG_DATA_HOME", std::nullopt).set("XDG_CACHE_HOME", std::nullopt);
  auto paths = get_app_paths(app);
  ASSERT_TRUE(paths) << paths.error();
  // The ordered JSON is compared as text, so reordering the members fails the test just as a wrong
  // path does.
  EXPECT_EQ(paths->dump(), nlohmann::ordered_json({{"log_dir", "/home/ada/.local/share/cloud.quorlet.varnox/logs"},
                                                   {"data_dir", "/home/ada/.local/share/cloud.quorlet.varnox"},
                                                   {"cache_dir", "/home/ada/.cache/cloud.quorlet.varnox"},
                                                   {"config_dir", "/elsewhere/config/cloud.quorlet.varnox"},
                                                   {"local_data_dir", "/home/ada/.local/share/cloud.quorlet.varnox"}})
                               .dump());
  EXPECT_FALSE(fs::exists("/elsewhere/config")) << "nothing is created";

  EXPECT_EQ(get_app_version(app), "1.4.43");
}

// No home at all: no HOME and a user without a passwd entry (a child process
// that drops to such a user id).
TEST(AppPaths, FailWithUnknownPathWithoutAnyHome) {
  // Changing to a foreign user id needs root, so for other users the test is skipped rather than
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a passwd entry";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The user id and the environment are changed in a child, because a process that has given up
  // root cannot take it back and later tests would run as that user. The pipe brings the answer to
  // the parent.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    // The group goes first: after setuid the process no longer has the right to change its group.
    if (setgid(59999) != 0 || setuid(59999) != 0) _exit(2);
    platform::AppHandle app;
    auto paths = get_app_paths(app);
    const std::string answer = paths ? "ok" : paths.error();
    (void)!write(fds[1], answer.data(), answer.size());
    // Leaves at once, without exit handlers and without returning into the test runner, which
    // would otherwise go on running tests in the child as well.
    _exit(0);
  }
  // The parent must drop its own write end. If the child ends without writing, as on _exit(2),
  // read then returns 0 and the assertion below fails; with the end still open, read would wait
  // forever.
  close(fds[1]);
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "unknown path");
}

TEST(TrayIcon, IsAValid32By32RgbaPng) {
  platform::AppHandle app;
  const auto png = get_tray_icon(app);
  ASSERT_GT(png.size(), 8u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // The offsets follow from the layout: 8 signature bytes, 4 of chunk length, 4 of chunk type,
  // then width at 16 and height at 20, which puts the bit depth at 24.
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // colour type RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced

  // A real decoder accepts it, with the icon's own pixels.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  // Closing tells the decoder that no more data comes, so a truncated image fails here and the
  // pixbuf is complete before its pixels are read.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns this pixbuf. It gets no unref of its own, and the loader is released after the
  // last look at the pixels.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  const auto& icon = config::default_window_icon();
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  // A decoded row may be padded, so rows are stepped by the stride, while the icon's rows are
  // packed: 32 pixels of 4 bytes make 128, and row 2 starts at byte 256.
  const int stride = gdk_pixbuf_get_rowstride(image);
  bool same = true;
  for (int y = 0; y < 32; ++y)
    same = same && std::equal(pixels + y * stride, pixels + y * stride + 128, icon.rgba.begin() + y * 128);
  EXPECT_TRUE(same);
  g_object_unref(loader);
}

// The core is found beside the running executable: the test binary here.
struct SidecarCore {
  fs::path path = platform::sidecar_path("sing-box");
  // The path member is initialised before this body runs. The mode is set by hand because a script
  // from the temp directory must be executable to be started.
  explicit SidecarCore(const fs::path& program) {
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
  }
  // Removing the copy keeps one block's core from being found by the next.
  ~SidecarCore() { fs::remove(path); }
};

// The version command is asynchronous; block_on drives it to its end so that the tests can treat
// it as a plain call.
Result<std::string> run_version() {
  platform::AppHandle app;
  return platform::Runtime::get().block_on(version(app));
}

TEST(CoreVersion, AnswersTheCoreOutputUnchangedAndFailsCleanlyWithoutIt) {
  {
    SidecarCore core{FAKE_SING_BOX_PATH};
    auto text = run_version();
    ASSERT_TRUE(text) << text.error();
    // The same program is run directly, so the expected text comes from the core itself and not
    // from a literal.
    auto expected = platform::run_to_completion({FAKE_SING_BOX_PATH, {"version"}, std::nullopt, {}, false});
    ASSERT_TRUE(expected);
    EXPECT_EQ(*text, expected->stdout_text);
    EXPECT_EQ(text->rfind("sing-box version ", 0), 0u) << *text;
  }
  {
    // Whatever the core prints, exit status ignored, last line given its line feed.
    testlib::TempDir dir;
    // The output ends in "tail" without a line feed and the status is 3; the answer is still a
    // success and ends in "tail\n".
    const auto script = dir.write("core", "#!/bin/sh\nprintf 'sing-box version 1.12.0\\n\\nEnvironment: go\\ntail' \nexit 3\n");
    SidecarCore core{script};
    EXPECT_EQ(run_version().value(), "sing-box version 1.12.0\n\nEnvironment: go\ntail\n");
  }
  {
    testlib::TempDir dir;
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so the answer must be an error and
    // not a text with a replacement character.
    const auto script = dir.write("core", "#!/bin/sh\nprintf 'bad \\377 byte\\n'\n");
    SidecarCore core{script};
    auto text = run_version();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("invalid utf-8"), std::string::npos);
  }
  fs::remove(platform::sidecar_path("sing-box"));
  auto missing = run_version();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(OpenDirectory, StartsXdgOpenWithThePathAsOneArgument) {
  testlib::TempDir dir;
  const auto record = dir / "args";
  // printf repeats its format for each argument, so the record holds the count and then the
  // arguments, each closed by a bar. One argument "a b" gives "1|a b|"; split at the space it
  // would give "2|a|b|".
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record.string() + "\"\n");
  chmod((dir / "bin/xdg-open").c_str(), 0755);
  testlib::EnvGuard env("PATH", (dir / "bin").string());
  const std::string path = "/no such/dir; rm -rf ~ $(x)";
  ASSERT_TRUE(open_directory(path));
  // The opener is a separate process that may still be running when the call returns, so the
  // record is awaited for up to 100 times 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file when it sets up the redirection, before printf writes, so existing
  // does not yet mean filled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testlib::TempDir::read(record), "1|" + path + "|");

  // The directory does not exist, so no xdg-open can be found and starting it has to fail.
  env.set("PATH", (dir / "nothing").string());
  auto failed = open_directory("/tmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to open directory: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace varnox::commands
