// The file-system scope and plugin: the application directories are open,
// the webview's own data and everything outside are refused, also through
// `..` and symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/app_config.hpp"
#include "platform/plugins/base64.hpp"
#include "platform/plugins/fs_plugin.hpp"
#include "platform/plugins/path_plugin.hpp"
#include "plugin_call.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::call_plugin;
using test::error;
using test::ok;

// A file-system plugin over a temp directory laid out like the real application directories. The
// scope is shared between the fixture and the plugin, so tests can ask it directly or go through
// plugin calls. `dir` is declared first and so is removed last, after the plugin and the scope are
// gone.
struct FsFixture : ::testing::Test {
  testlib::TempDir dir{"fs"};
  platform::AppHandle app;
  std::shared_ptr<platform::FsScope> scope;
  std::unique_ptr<platform::FsPlugin> plugin;

  void SetUp() override {
    platform::AppPaths paths;
    paths.config_dir = dir / "config/app";
    // Data and local data are one directory here, so a name refused under local data is refused as
    // well when it is reached through AppData.
    paths.data_dir = paths.local_data_dir = dir / "data/app";
    paths.cache_dir = dir / "cache/app";
    // Logs lie inside local data, which means they must pass the deny patterns too.
    paths.log_dir = paths.local_data_dir / "logs";
    paths.resource_dir = dir / "resources";
    for (const auto& p : {paths.config_dir, paths.data_dir, paths.cache_dir, paths.log_dir}) fs::create_directories(p);
    app.set_paths(paths);
    // Built from the application's own allow and deny lists, so these tests check the real
    // patterns and not a copy of them.
    scope = std::make_shared<platform::FsScope>(paths, config::kFsAllow, config::kFsDeny);
    plugin = std::make_unique<platform::FsPlugin>(scope);
  }
  const platform::AppPaths& paths() const { return app.paths(); }
};

TEST(GlobMatch, StarStaysInOneSegmentAndDoubleStarCrossesThem) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/*", "/a", true},         {"/*", "/a/b", false},     {"/**", "/a/b/c", true}, {"/**", "/", true},
      {"/cookies", "/cookies", true}, {"/cookies", "/cookies2", false}, {"/?", "/a", true}, {"/?", "//", false},
      {"", "", true},             {"", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A deny pattern wins over the allowed directory around it, yet it covers whole names: "cookies"
// is refused and "cookies-not-really" is allowed. Likewise a directory that merely starts with the
// data directory's name is outside.
TEST_F(FsFixture, ScopeAllowsTheApplicationDirectoriesAndDeniesWebviewData) {
  const auto& p = paths();
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {p.config_dir, true},
      {p.config_dir / "settings.json", true},
      {p.data_dir / "a/b/c.txt", true},
      {p.cache_dir / "templates/tun.json", true},
      {p.log_dir / "sing-box-2026-01-31.log", true},
      {p.local_data_dir / "cookies", false},
      {p.local_data_dir / "hsts-storage.sqlite", false},
      {p.local_data_dir / "storage/x", false},
      {p.local_data_dir / "WebKitCache/a/b", false},
      {p.local_data_dir / "localstorage/file.localstorage", false},
      {p.local_data_dir / "cookies-not-really", true},
      {dir / "config/other-app/x", false},
      {fs::path(p.data_dir.string() + "X") / "file", false},
      {"/etc/passwd", false},
      {p.data_dir / "../../../etc/passwd", false},
      {p.data_dir / "sub/../x", false},
      {"relative/path", false},
  };
  // Most of these paths do not exist on disk, so the scope has to decide without the file being
  // there.
  for (const auto& c : cases) {
    auto checked = scope->check(c.path);
    EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.path << (checked ? "" : " -> " + checked.error());
  }
  // "sub/../x" would end up inside the data directory and is refused all the same: `..` is
  // rejected as such, and the message says so rather than reporting a path outside the scope.
  EXPECT_NE(scope->check(p.data_dir / "../x").error().find("`..`"), std::string::npos);
}

TEST_F(FsFixture, SymbolicLinksMayNotLeadOutOfTheScope) {
  const auto& p = paths();
  testlib::TempDir outside{"fs-outside"};
  outside.write("secret.txt", "top secret");
  // Four links: a directory link and a file link that lead outside, one from the open cache to the
  // denied cookies, and one that stays inside the scope.
  fs::create_symlink(outside.path(), p.data_dir / "escape");
  fs::create_symlink(outside / "secret.txt", p.config_dir / "secret-link");
  // write() takes a path below the temp directory, so the absolute path is made relative first.
  dir.write(fs::relative(p.local_data_dir / "cookies", dir.path()), "cookie jar");
  fs::create_symlink(p.local_data_dir / "cookies", p.cache_dir / "cookie-link");
  fs::create_directories(p.cache_dir / "real");
  fs::create_symlink(p.cache_dir / "real", p.config_dir / "inside-link");

  EXPECT_FALSE(scope->check(p.data_dir / "escape/secret.txt"));
  // The file does not exist yet, so it cannot be resolved itself; the link in its parent directory
  // still has to be followed, or a new file could be created outside.
  EXPECT_FALSE(scope->check(p.data_dir / "escape/new-file"));
  EXPECT_FALSE(scope->check(p.config_dir / "secret-link"));
  // Both ends lie in application directories, so this is refused only because the link's target is
  // held against the deny patterns.
  EXPECT_FALSE(scope->check(p.cache_dir / "cookie-link"));
  // Links are not refused as such: this one resolves to the cache directory, which is allowed.
  EXPECT_TRUE(scope->check(p.config_dir / "inside-link/file"));

  // Through the plugin: no read, and a write through the link leaves the outside file alone.
  EXPECT_NE(error(call_plugin(*plugin, app, "read_text_file", {{"path", (p.config_dir / "secret-link").string()}}))
                .find("forbidden path"),
            std::string::npos);
  // The relative path is joined to AppData and then passes through the `escape` link. The file's
  // content is read afterwards because an error alone would not show that nothing was written.
  error(call_plugin(*plugin, app, "write_text_file",
                    {{"path", "escape/secret.txt"}, {"data", "overwritten"}, {"options", {{"baseDir", "AppData"}}}}));
  EXPECT_EQ(testlib::TempDir::read(outside / "secret.txt"), "top secret");
}

TEST_F(FsFixture, CookiesAreRefusedAlthoughLocalDataIsAllowed) {
  const auto& p = paths();
  dir.write(fs::relative(p.local_data_dir / "cookies", dir.path()), "cookie jar");
  // The same file named in two ways, by absolute path and by base directory plus relative name,
  // since both must reach the same scope check.
  for (const json& args : {json{{"path", (p.local_data_dir / "cookies").string()}},
                           json{{"path", "cookies"}, {"options", {{"baseDir", "AppLocalData"}}}}}) {
    EXPECT_NE(error(call_plugin(*plugin, app, "read_file", args)).find("forbidden path"), std::string::npos);
    // The content check after the loop shows that neither attempt to remove the file had an
    // effect.
    error(call_plugin(*plugin, app, "remove", args));
  }
  EXPECT_EQ(testlib::TempDir::read(p.local_data_dir / "cookies"), "cookie jar");
}

// Permission bits of a file, including set-id and sticky, without the file type. A file that
// cannot be examined gives 0, which never equals the 0600 or 0700 expected below.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// config.json carries the control-API secret and node credentials: the page
// writes it through this plugin, and every file it writes or creates is the
// user's alone afterwards, whatever the umask and whatever mode the file had:
// one left 0644 by an earlier version is no longer readable by others, and
// one set to 000 no longer locks every connect out.
TEST_F(FsFixture, EveryWriteLeavesAPrivateFileWhateverItsModeWas) {
  const fs::path config = paths().config_dir / "config.json";
  // With a umask of 0 nothing is masked away, so 0600 can come only from the plugin. The umask is
  // process-wide and is restored at the end.
  const mode_t umask_before = ::umask(0);
  struct Case {
    const char* command;
    json options;
  } cases[] = {{"write_text_file", {{"baseDir", "AppConfig"}}},
               {"write_file", {{"baseDir", "AppConfig"}}},
               {"write_text_file", {{"baseDir", "AppConfig"}, {"append", true}}},
               {"create", {{"baseDir", "AppConfig"}}}};
  for (const auto& c : cases) {
    // No value means that the file does not exist beforehand, which differs from a file with mode
    // 0000. Four commands with four starting states make 16 rounds.
    for (std::optional<mode_t> before : {std::optional<mode_t>(), std::optional<mode_t>(0000), std::optional<mode_t>(0644),
                                         std::optional<mode_t>(0755)}) {
      SCOPED_TRACE(std::string(c.command) + " " + c.options.dump() + " mode before " +
                   (before ? fmt::format("{:o}", *before) : "none"));
      // Starts each round afresh, so the mode left by the round before does not count. Removing a
      // file needs rights on its directory, not on the file, so mode 0000 is no obstacle.
      fs::remove(config);
      if (before) {
        dir.write("config/app/config.json", "old");
        ::chmod(config.c_str(), *before);
      }
      // write_file expects its data in base64, the text command takes it as it is.
      const std::string data = std::string(c.command) == "write_file" ? platform::base64_encode("{}") : "{}";
      ok(call_plugin(*plugin, app, c.command, {{"path", "config.json"}, {"data", data}, {"options", c.options}}));
      EXPECT_EQ(mode_of(config), 0600u);
    }
  }
  ::umask(umask_before);
}

// Directories the page makes hold what it writes: 0700, whatever the umask;
// one that exists is left as it is.
TEST_F(FsFixture, DirectoriesItMakesArePrivate) {
  // As above, a umask of 0 leaves it to the plugin to choose 0700.
  const mode_t umask_before = ::umask(0);
  ok(call_plugin(*plugin, app, "mkdir", {{"path", "a/b"}, {"options", {{"baseDir", "AppConfig"}, {"recursive", true}}}}));
  ok(call_plugin(*plugin, app, "mkdir", {{"path", "c"}, {"options", {{"baseDir", "AppConfig"}}}}));
  // Neither `d` nor `d/e` exists, so the write creates its parent directories, and these must be
  // private too.
  ok(call_plugin(*plugin, app, "write_text_file", {{"path", "d/e/f.json"}, {"data", "{}"}, {"options", {{"baseDir", "AppConfig"}}}}));
  // Parents made along the way are checked as well as the last directory: a private `a/b` under an
  // open `a` would not be enough.
  for (const char* made : {"a", "a/b", "c", "d", "d/e"}) EXPECT_EQ(mode_of(paths().config_dir / made), 0700u) << made;
  ::chmod(paths().config_dir.c_str(), 0755);
  // `c` exists by now, so the call must succeed without creating anything, and the 0755 just set
  // on the directory above it must remain.
  ok(call_plugin(*plugin, app, "mkdir", {{"path", "c"}, {"options", {{"baseDir", "AppConfig"}}}}));
  EXPECT_EQ(mode_of(paths().config_dir), 0755u);
  ::umask(umask_before);
}

// One chain of calls in which later steps use the files of earlier ones, so their order matters:
// b.bin is copied to c.bin, renamed to d.bin, cut short and finally used for the refused rename.
TEST_F(FsFixture, FileOperationsInsideTheScope) {
  const json cfg = {{"baseDir", "AppConfig"}};
  ok(call_plugin(*plugin, app, "mkdir", {{"path", "rules/custom"}, {"options", {{"baseDir", "AppConfig"}, {"recursive", true}}}}));
  ok(call_plugin(*plugin, app, "write_text_file", {{"path", "rules/custom/a.json"}, {"data", "{\"x\":1}"}, {"options", cfg}}));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "read_text_file", {{"path", "rules/custom/a.json"}, {"options", cfg}})), "{\"x\":1}");
  ok(call_plugin(*plugin, app, "write_text_file",
                 {{"path", "rules/custom/a.json"}, {"data", "\n"}, {"options", {{"baseDir", "AppConfig"}, {"append", true}}}}));
  // The appended newline follows the old text; without the append option the file would hold the
  // newline alone.
  EXPECT_EQ(testlib::TempDir::read(paths().config_dir / "rules/custom/a.json"), "{\"x\":1}\n");

  // The length is given because the data starts with a zero byte, where a plain C string would
  // end. Three bytes and the six of " bytes" make 9.
  const std::string binary("\x00\xff\x10 bytes", 9);
  ok(call_plugin(*plugin, app, "write_file", {{"path", (paths().cache_dir / "b.bin").string()}, {"data", platform::base64_encode(binary)}}));
  // Binary content travels as base64 in both directions, so the reply is compared with the encoded
  // form.
  EXPECT_EQ(ok(call_plugin(*plugin, app, "read_file", {{"path", (paths().cache_dir / "b.bin").string()}})),
            platform::base64_encode(binary));

  // Source and target have separate base directories. The source is absolute and needs none;
  // "c.bin" is relative and lands in the data directory.
  ok(call_plugin(*plugin, app, "copy_file", {{"fromPath", (paths().cache_dir / "b.bin").string()},
                                             {"toPath", "c.bin"}, {"options", {{"toPathBaseDir", "AppData"}}}}));
  ok(call_plugin(*plugin, app, "rename", {{"oldPath", "c.bin"}, {"newPath", "d.bin"},
                                          {"options", {{"oldPathBaseDir", "AppData"}, {"newPathBaseDir", "AppData"}}}}));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "exists", {{"path", "d.bin"}, {"options", {{"baseDir", "AppData"}}}})), json(true));
  // A missing file inside the scope is a plain false, not an error.
  EXPECT_EQ(ok(call_plugin(*plugin, app, "exists", {{"path", "c.bin"}, {"options", {{"baseDir", "AppData"}}}})), json(false));
  // Cuts the 9 bytes to 3.
  ok(call_plugin(*plugin, app, "truncate", {{"path", "d.bin"}, {"len", 3}, {"options", {{"baseDir", "AppData"}}}}));
  EXPECT_EQ(fs::file_size(paths().data_dir / "d.bin"), 3u);

  // Lists one level: `custom` appears, the a.json inside it does not.
  const json entries = ok(call_plugin(*plugin, app, "read_dir", {{"path", "rules"}, {"options", cfg}}));
  EXPECT_EQ(entries, json::parse(R"([{"name":"custom","isFile":false,"isDirectory":true,"isSymlink":false}])"));
  // `rules` still contains custom/a.json, so the removal has to be recursive.
  ok(call_plugin(*plugin, app, "remove", {{"path", "rules"}, {"options", {{"baseDir", "AppConfig"}, {"recursive", true}}}}));
  EXPECT_FALSE(fs::exists(paths().config_dir / "rules"));

  // Refusals: relative without a base, outside the scope, a rename out of it.
  EXPECT_NE(error(call_plugin(*plugin, app, "read_text_file", {{"path", "a.json"}})).find("relative"), std::string::npos);
  EXPECT_FALSE(error(call_plugin(*plugin, app, "write_text_file", {{"path", "/tmp/varnox-fs-escape"}, {"data", "x"}})).empty());
  // Checked on disk as well, since a call could report an error after having written the file.
  EXPECT_FALSE(fs::exists("/tmp/varnox-fs-escape"));
  // The target is in the temp directory but beside the application directories. The source is
  // allowed, so the refusal must come from checking the new path too, and d.bin has to stay where
  // it was.
  EXPECT_FALSE(error(call_plugin(*plugin, app, "rename", {{"oldPath", (paths().data_dir / "d.bin").string()},
                                                         {"newPath", (dir / "stolen.bin").string()}})).empty());
  EXPECT_TRUE(fs::exists(paths().data_dir / "d.bin"));
  // The path is allowed and merely missing, so the message is about reading and not about a
  // forbidden path.
  EXPECT_NE(error(call_plugin(*plugin, app, "read_text_file", {{"path", "missing.json"}, {"options", cfg}})).find("cannot read"),
            std::string::npos);
  // `write` is recognised and answers with an error, while `open` below is not taken by the plugin
  // at all: `handled` stays false.
  EXPECT_NE(error(call_plugin(*plugin, app, "write", {{"rid", 1}})).find("not implemented"), std::string::npos);
  EXPECT_FALSE(call_plugin(*plugin, app, "open").handled);
}

// allow_file adds a single path to the scope at run time. The neighbour in the same directory
// stays refused, so the grant does not spread to the directory.
TEST_F(FsFixture, ADroppedFileBecomesReadableAndNothingBesideIt) {
  testlib::TempDir outside{"fs-drop"};
  const fs::path dropped = outside.write("sub.json", "{\"outbounds\":[]}");
  outside.write("neighbour.json", "{}");
  const json args = {{"path", dropped.string()}};
  // The same arguments are used before and after the grant, so nothing but allow_file can account
  // for the different result.
  EXPECT_FALSE(error(call_plugin(*plugin, app, "read_text_file", args)).empty());
  plugin->scope().allow_file(dropped);
  EXPECT_EQ(ok(call_plugin(*plugin, app, "read_text_file", args)), "{\"outbounds\":[]}");
  EXPECT_FALSE(error(call_plugin(*plugin, app, "read_text_file", {{"path", (outside / "neighbour.json").string()}})).empty());
}

// A directory name alone resolves to the directory, and with `path` the rest is joined to it.
// x.log was never created, so the result is a path and says nothing about a file being there. An
// unknown name is an error, not an empty path.
TEST_F(FsFixture, PathPluginResolvesTheApplicationDirectories) {
  platform::PathPlugin path_plugin;
  EXPECT_EQ(ok(call_plugin(path_plugin, app, "resolve_directory", {{"directory", "AppConfig"}})), paths().config_dir.string());
  EXPECT_EQ(ok(call_plugin(path_plugin, app, "resolve_directory", {{"directory", "AppLog"}, {"path", "x.log"}})),
            (paths().log_dir / "x.log").string());
  EXPECT_NE(error(call_plugin(path_plugin, app, "resolve_directory", {{"directory", "Nowhere"}})).find("unknown base directory"),
            std::string::npos);
}

}  // namespace
}  // namespace varnox
