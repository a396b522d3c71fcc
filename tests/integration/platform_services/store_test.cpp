// Store files: one shared instance per file, atomic saves, corrupt files
// moved aside, and the page commands over them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/plugins/atomic_file.hpp"
#include "platform/plugins/store.hpp"
#include "platform/plugins/store_plugin.hpp"
#include "plugin_call.hpp"
#include "testlib/eventually.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using platform::Store;
using test::call_plugin;
using test::error;
using test::ok;

std::vector<fs::path> files_matching(const fs::path& dir, const std::string& fragment) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(fragment) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

struct StoreFixture : ::testing::Test {
  testlib::TempDir dir{"store"};
  platform::AppHandle app;
  platform::StorePlugin plugin;
  void SetUp() override {
    platform::AppPaths paths;
    paths.data_dir = paths.local_data_dir = dir / "data";
    app.set_paths(paths);
  }
};

TEST_F(StoreFixture, WindowsAndBackendShareOneInstanceAndSavesReachTheFile) {
  ok(call_plugin(plugin, app, "load", {{"path", "settings.json"}, {"options", json::object()}}, "main"));
  ok(call_plugin(plugin, app, "load", {{"path", "settings.json"}}, "sing-box-log"));
  ok(call_plugin(plugin, app, "set", {{"path", "settings.json"}, {"key", "language"}, {"value", "en"}}, "main"));

  // The log window sees the main window's write at once, without a save.
  EXPECT_EQ(ok(call_plugin(plugin, app, "get", {{"path", "settings.json"}, {"key", "language"}}, "sing-box-log")),
            (json{{"exists", true}, {"value", "en"}}));

  // The backend opens the very same instance.
  auto backend = Store::open(dir / "data/settings.json");
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_EQ((*backend)->get("language"), json("en"));
  (*backend)->set("autostart_silent_args_migrated", true);
  EXPECT_TRUE(ok(call_plugin(plugin, app, "has", {{"path", "settings.json"}, {"key", "autostart_silent_args_migrated"}})));

  ASSERT_FALSE(fs::exists(dir / "data/settings.json"));
  ok(call_plugin(plugin, app, "save", {{"path", "settings.json"}}));
  EXPECT_EQ(json::parse(testlib::TempDir::read(dir / "data/settings.json")),
            (json{{"language", "en"}, {"autostart_silent_args_migrated", true}}));
  EXPECT_TRUE(files_matching(dir / "data", ".tmp-").empty()) << "no temporary file may stay behind";
}

// settings.json holds the control-API secret: the user's alone once opened
// and after every save, also when an earlier version left it readable by others.
TEST_F(StoreFixture, TheSettingsFileIsPrivateOnceOpenedAndAfterEverySave) {
  const fs::path file = dir / "data" / "settings.json";
  const mode_t umask_before = ::umask(022);
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error();
  struct stat st {};
  // First a new file, then files whose mode was changed since.
  for (std::optional<mode_t> before : {std::optional<mode_t>(), std::optional<mode_t>(0644), std::optional<mode_t>(0640),
                                       std::optional<mode_t>(0000)}) {
    SCOPED_TRACE(before ? fmt::format("{:o}", *before) : "new");
    if (before) ::chmod(file.c_str(), *before);
    (*store)->set("secret", before ? std::to_string(*before) : "new");
    ASSERT_TRUE((*store)->save());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(umask_before);

  // An earlier version's file is private as soon as it is opened, before any save.
  const fs::path old_file = dir.write("data/old-settings.json", R"({"clash_api_secret_key":"0123"})");
  ::chmod(old_file.c_str(), 0644);
  ASSERT_TRUE(Store::open(old_file));
  ASSERT_EQ(::stat(old_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreFixture, PageCommandsAnswerInTheirShapes) {
  ok(call_plugin(plugin, app, "load", {{"path", "s.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}}));
  ok(call_plugin(plugin, app, "set", {{"path", "s.json"}, {"key", "nothing"}, {"value", nullptr}}));
  ok(call_plugin(plugin, app, "set", {{"path", "s.json"}, {"key", "n"}, {"value", 0}}));

  // A stored null exists; a missing key does not.
  EXPECT_EQ(ok(call_plugin(plugin, app, "get", {{"path", "s.json"}, {"key", "nothing"}})),
            (json{{"exists", true}, {"value", nullptr}}));
  EXPECT_EQ(ok(call_plugin(plugin, app, "get", {{"path", "s.json"}, {"key", "absent"}})),
            (json{{"exists", false}, {"value", nullptr}}));
  EXPECT_EQ(ok(call_plugin(plugin, app, "length", {{"path", "s.json"}})), json(3));
  EXPECT_EQ(ok(call_plugin(plugin, app, "entries", {{"path", "s.json"}})),
            (json{{"theme", "dark"}, {"nothing", nullptr}, {"n", 0}}));
  EXPECT_EQ(ok(call_plugin(plugin, app, "delete", {{"path", "s.json"}, {"key", "n"}})), json(true));
  EXPECT_EQ(ok(call_plugin(plugin, app, "delete", {{"path", "s.json"}, {"key", "n"}})), json(false));
  ok(call_plugin(plugin, app, "clear", {{"path", "s.json"}}));
  EXPECT_EQ(ok(call_plugin(plugin, app, "keys", {{"path", "s.json"}})), json::array());
  ok(call_plugin(plugin, app, "reset", {{"path", "s.json"}}));
  EXPECT_EQ(ok(call_plugin(plugin, app, "values", {{"path", "s.json"}})), json::array({"dark"}));

  // Errors: an unloaded store, a missing key argument, paths leaving the data directory.
  EXPECT_NE(error(call_plugin(plugin, app, "get", {{"path", "other.json"}, {"key", "k"}})).find("not loaded"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(plugin, app, "get", {{"path", "s.json"}})).find("invalid args `key`"), std::string::npos);
  for (const char* bad : {"../escape.json", "/etc/passwd", "a/../../b.json"}) {
    EXPECT_FALSE(error(call_plugin(plugin, app, "load", {{"path", bad}})).empty()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "escape.json"));
  EXPECT_FALSE(call_plugin(plugin, app, "no_such_command").handled);
}

TEST_F(StoreFixture, AutoSaveWritesShortlyAfterAChange) {
  ok(call_plugin(plugin, app, "load", {{"path", "auto.json"}, {"options", {{"autoSave", 20}}}}));
  ok(call_plugin(plugin, app, "set", {{"path", "auto.json"}, {"key", "k"}, {"value", 42}}));
  const fs::path file = dir / "data/auto.json";
  ASSERT_TRUE(testlib::eventually([&] { return fs::exists(file); }));
  EXPECT_EQ(json::parse(testlib::TempDir::read(file)), (json{{"k", 42}}));
}

TEST_F(StoreFixture, CorruptFileIsMovedAsideReportedAndNeverOverwritten) {
  // Garbage, and a valid object nested past the bound, whose save would
  // have run the stack out.
  struct Case {
    std::string name;
    std::string garbage;
  };
  const Case cases[] = {
      {"broken.json", "{\"language\": \"zh\", oops"},
      {"deep.json", "{\"language\": " + std::string(70000, '[') + std::string(70000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("data/" + c.name, c.garbage);

    const std::string message = error(call_plugin(plugin, app, "load", {{"path", c.name}}));
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    EXPECT_NE(message.find("moved aside"), std::string::npos) << message;

    auto aside = files_matching(dir / "data", c.name + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testlib::TempDir::read(aside[0]), c.garbage) << "the unparsable bytes are kept";

    // The next open starts empty; saving it leaves the moved-aside file alone.
    ok(call_plugin(plugin, app, "load", {{"path", c.name}}));
    ok(call_plugin(plugin, app, "set", {{"path", c.name}, {"key", "a"}, {"value", 1}}));
    ok(call_plugin(plugin, app, "save", {{"path", c.name}}));
    EXPECT_EQ(json::parse(testlib::TempDir::read(file)), (json{{"a", 1}}));
    EXPECT_EQ(testlib::TempDir::read(aside[0]), c.garbage);
  }
}

TEST_F(StoreFixture, ReloadOfACorruptedFileKeepsMemoryAndReports) {
  const fs::path file = dir / "data/r.json";
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  (*store)->set("kept", "yes");
  ASSERT_TRUE((*store)->save());

  // Another writer leaves a valid file: reload takes it.
  dir.write("data/r.json", R"({"from_disk": 1})");
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->keys(), std::vector<std::string>{"from_disk"});

  // A file that is not an object: error, memory unchanged, bytes preserved aside.
  dir.write("data/r.json", "[1, 2, 3]");
  auto reloaded = (*store)->reload();
  ASSERT_FALSE(reloaded);
  EXPECT_NE(reloaded.error().find("not a JSON object"), std::string::npos);
  EXPECT_EQ((*store)->get("from_disk"), json(1));
  ASSERT_EQ(files_matching(dir / "data", "r.json.corrupt-").size(), 1u);
}

TEST(StoreCrash, ACrashBetweenWriteAndRenameLeavesTheOldFileIntact) {
  testlib::TempDir dir{"store-crash"};
  const fs::path file = dir / "settings.json";
  const std::string before = json{{"proxy_mode", "system"}, {"n", 1}}.dump(2);
  dir.write("settings.json", before);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the store, changes it and dies after the temporary
    // file is complete but before the rename.
    platform::set_atomic_write_hook_for_tests([](const fs::path&) { _exit(7); });
    auto store = Store::open(file);
    if (!store) _exit(1);
    (*store)->set("n", 2);
    (void)(*store)->save();
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the save did not reach the point between write and rename";

  EXPECT_EQ(testlib::TempDir::read(file), before);
  auto leftovers = files_matching(dir.path(), ".tmp-");
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(json::parse(testlib::TempDir::read(leftovers[0]))["n"], 2) << "the new state was complete in the temp file";

  // The next run opens the old state and can save over it.
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->get("n"), json(1));
  (*store)->set("n", 3);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(json::parse(testlib::TempDir::read(file))["n"], 3);
}

TEST(StoreConcurrency, ConcurrentWritersAndSaversEndWithTheNewestState) {
  testlib::TempDir dir{"store-concurrent"};
  auto store = Store::open(dir / "c.json");
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s = *store, t] {
      for (int i = 0; i < 20; ++i) {
        s->set("writer" + std::to_string(t), i);
        ASSERT_TRUE(s->save());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE((*store)->save());
  const json on_disk = json::parse(testlib::TempDir::read(dir / "c.json"));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(on_disk["writer" + std::to_string(t)], 19);
}

}  // namespace
}  // namespace varnox
