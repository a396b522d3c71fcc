// The application database through the SQL plugin: the migration on a real
// SQLite file, the schema's constraints, and the refusals that keep data safe.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/db_migrations.hpp"
#include "platform/plugins/sql.hpp"
#include "platform/startup_notices.hpp"
#include "plugin_call.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using platform::SqlPlugin;
using test::call_plugin;
using test::error;
using test::ok;

constexpr const char* kDb = "sqlite:data.db";

struct SqlFixture : ::testing::Test {
  testlib::TempDir dir{"sql"};
  platform::AppHandle app;
  void SetUp() override {
    platform::AppPaths paths;
    paths.config_dir = dir / "config/cloud.quorlet.varnox";
    app.set_paths(paths);
  }
  fs::path db_file() const { return app.paths().config_dir / "data.db"; }
  std::unique_ptr<SqlPlugin> make_plugin(std::vector<platform::Migration> migrations = app::db_migrations()) {
    return std::make_unique<SqlPlugin>(std::map<std::string, std::vector<platform::Migration>>{{kDb, migrations}},
                                       std::vector<std::string>{kDb});
  }
  // Rows of a query on a separate, plain connection (what an outside tool sees).
  std::vector<std::vector<std::string>> raw_rows(const std::string& query) { return rows_of(db_file(), query); }
  static std::vector<std::vector<std::string>> rows_of(const fs::path& file, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::vector<std::string>> rows;
    sqlite3_exec(db, query.c_str(), [](void* out, int n, char** values, char**) {
      auto& r = *static_cast<std::vector<std::vector<std::string>>*>(out);
      r.emplace_back();
      for (int i = 0; i < n; ++i) r.back().push_back(values[i] ? values[i] : "NULL");
      return 0;
    }, &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }
};

TEST(MigrationScript, IsTheExactScriptOfVersionOne) {
  const std::string_view script = app::kCreateInitialTablesSql;
  EXPECT_EQ(script.size(), 1093u);
  EXPECT_TRUE(script.starts_with("\nCREATE TABLE subscriptions (\n"));
  EXPECT_TRUE(script.ends_with("\n\n-- 确保外键约束生效\nPRAGMA foreign_keys = ON;\n"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 22);
  EXPECT_NE(script.find("    identifier TEXT NOT NULL UNIQUE,  -- 唯一标识符，自动生成的UUID hex值\n"), std::string_view::npos);

  const auto migrations = app::db_migrations();
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0].version, 1);
  EXPECT_EQ(migrations[0].description, "create_initial_tables");
  EXPECT_EQ(migrations[0].kind, platform::Migration::Kind::Up);
  EXPECT_EQ(migrations[0].sql, script);
}

TEST_F(SqlFixture, FreshProfileCreatesBothTablesAndASecondStartChangesNothing) {
  const mode_t umask_before = ::umask(022);
  {
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app)) << "first start";
    plugin->on_exit(app);
  }
  ASSERT_TRUE(fs::exists(db_file()));
  // Subscription addresses carry their tokens: the new file is the user's
  // alone, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(umask_before);
  EXPECT_EQ(raw_rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                     "AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"subscription_configs"}, {"subscriptions"}}));
  EXPECT_EQ(raw_rows("SELECT version, description, checksum FROM _varnox_migrations"),
            (std::vector<std::vector<std::string>>{
                {"1", "create_initial_tables", platform::migration_checksum(app::kCreateInitialTablesSql)}}));

  const std::string before = testlib::TempDir::read(db_file());
  const auto mtime = fs::last_write_time(db_file());
  {
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app)) << "second start";
    plugin->on_exit(app);
  }
  EXPECT_EQ(testlib::TempDir::read(db_file()), before);
  EXPECT_EQ(fs::last_write_time(db_file()), mtime);
}

TEST_F(SqlFixture, SchemaConstraintsAndDefaultsHoldThroughThePageCommands) {
  auto plugin = make_plugin();
  ASSERT_TRUE(plugin->setup(app));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "load", {{"db", kDb}})), json(kDb));

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const json inserted = ok(call_plugin(*plugin, app, "execute",
                                       {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier) VALUES (?)"},
                                        {"values", {"abc"}}}));
  EXPECT_EQ(inserted, (json{{"rowsAffected", 1}, {"lastInsertId", 1}}));

  const json rows = ok(call_plugin(*plugin, app, "select",
                                   {{"db", kDb}, {"query", "SELECT * FROM subscriptions WHERE identifier = ?"},
                                    {"values", {"abc"}}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["used_traffic"], 0);
  EXPECT_EQ(rows[0]["total_traffic"], 1);
  EXPECT_EQ(rows[0]["name"], nullptr);
  EXPECT_NEAR(rows[0]["last_update_time"].get<std::int64_t>(), now, 5) << "seconds, not milliseconds";
  EXPECT_NEAR(rows[0]["expire_time"].get<std::int64_t>(), now + 30 * 86400, 5);

  // UNIQUE identifier.
  EXPECT_NE(error(call_plugin(*plugin, app, "execute",
                              {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier) VALUES (?)"},
                               {"values", {"abc"}}}))
                .find("UNIQUE"),
            std::string::npos);
  // Foreign key: a configuration needs its subscription.
  EXPECT_NE(error(call_plugin(*plugin, app, "execute",
                              {{"db", kDb},
                               {"query", "INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)"},
                               {"values", {"nobody", "{}"}}}))
                .find("FOREIGN KEY"),
            std::string::npos);
  // Cascade: deleting the subscription deletes its configurations.
  for (int i = 0; i < 2; ++i) {
    ok(call_plugin(*plugin, app, "execute",
                   {{"db", kDb}, {"query", "INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)"},
                    {"values", {"abc", json{{"i", i}}}}}));
  }
  EXPECT_EQ(ok(call_plugin(*plugin, app, "select",
                           {{"db", kDb}, {"query", "SELECT config_content FROM subscription_configs ORDER BY id"}})),
            json::parse(R"([{"config_content":"{\"i\":0}"},{"config_content":"{\"i\":1}"}])"));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "execute",
                           {{"db", kDb}, {"query", "DELETE FROM subscriptions WHERE identifier = ?"}, {"values", {"abc"}}}))
                ["rowsAffected"],
            1);
  EXPECT_EQ(ok(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELECT count(*) AS n FROM subscription_configs"}})),
            json::parse(R"([{"n":0}])"));
}

TEST_F(SqlFixture, ValuesAreBoundNeverPastedIntoTheQuery) {
  auto plugin = make_plugin();
  ASSERT_TRUE(plugin->setup(app));
  const std::string hostile = "x'); DROP TABLE subscriptions; --";
  ok(call_plugin(*plugin, app, "execute",
                 {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier, name, used_traffic) VALUES (?, ?, ?)"},
                  {"values", {"id1", hostile, 123456789012LL}}}));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "select",
                           {{"db", kDb}, {"query", "SELECT name, used_traffic FROM subscriptions"}, {"values", json::array()}})),
            (json::array({{{"name", hostile}, {"used_traffic", 123456789012LL}}})));

  // Parameter count mismatches and bad SQL are clear errors.
  EXPECT_NE(error(call_plugin(*plugin, app, "select",
                              {{"db", kDb}, {"query", "SELECT * FROM subscriptions WHERE id = ?"}, {"values", json::array()}}))
                .find("parameters"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELEC nonsense"}})).find("syntax"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(*plugin, app, "select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}})).find("not loaded"),
            std::string::npos);
  EXPECT_FALSE(error(call_plugin(*plugin, app, "load", {{"db", "sqlite:../outside.db"}})).empty());
  EXPECT_FALSE(error(call_plugin(*plugin, app, "load", {{"db", "postgres://x"}})).empty());
  EXPECT_EQ(ok(call_plugin(*plugin, app, "close", {{"db", kDb}})), json(true));
  EXPECT_NE(error(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELECT 1"}})).find("not loaded"),
            std::string::npos);
}

std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void write_database(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A data.db that cannot be used as ours used to end the start (exit 1, no
// window, no copy). Now it is moved aside with its journal files, a new
// database is made, the log says so and the user is told once.
TEST_F(SqlFixture, ADamagedDatabaseIsMovedAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(SqlFixture&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"garbage", [](SqlFixture& f) { f.dir.write(fs::relative(f.db_file(), f.dir.path()), std::string(4096, 'x')); },
       "file is not a database"},
      {"truncated",
       [](SqlFixture& f) {
         auto plugin = f.make_plugin();
         ASSERT_TRUE(plugin->setup(f.app));
         for (int i = 0; i < 200; ++i)
           ok(call_plugin(*plugin, f.app, "execute",
                          {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier, name) VALUES (?, ?)"},
                           {"values", {std::to_string(i), std::string(300, 'n')}}}));
         plugin->on_exit(f.app);
         fs::resize_file(f.db_file(), fs::file_size(f.db_file()) / 2);
       },
       "the file is truncated"},
      {"a foreign table of our name",
       [](SqlFixture& f) {
         write_database(f.db_file(), "CREATE TABLE subscriptions (id INTEGER); INSERT INTO subscriptions VALUES (7);");
       },
       "table subscriptions already exists"},
      {"our migration with another script",
       [](SqlFixture& f) {
         auto altered = app::db_migrations();
         altered[0].sql += "-- an edited script\n";
         auto plugin = f.make_plugin(altered);
         ASSERT_TRUE(plugin->setup(f.app));
         plugin->on_exit(f.app);
       },
       "was applied with a different script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app.paths().config_dir);
    fs::create_directories(app.paths().config_dir);
    c.prepare(*this);
    // The journal files beside a file SQLite cannot read go with it (SQLite
    // itself would delete them when it closes the file).
    const bool journals = std::string(c.name) == "garbage";
    if (journals) {
      dir.write(fs::relative(db_file(), dir.path()).string() + "-wal", "wal bytes");
      dir.write(fs::relative(db_file(), dir.path()).string() + "-shm", "shm bytes");
    }
    const std::string before = testlib::TempDir::read(db_file());
    (void)platform::take_startup_notices();

    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app));

    const auto copies = files_starting(app.paths().config_dir, "data.db.corrupt-");
    ASSERT_EQ(copies.size(), journals ? 3u : 1u);
    const fs::path copy = copies[0];
    if (std::string(c.name) == "a foreign table of our name") {
      // Our bookkeeping table was added; the user's own rows are all there.
      EXPECT_EQ(rows_of(copy, "SELECT id FROM subscriptions"), (std::vector<std::vector<std::string>>{{"7"}}));
    } else {
      EXPECT_TRUE(testlib::TempDir::read(copy) == before) << "the user's bytes are kept as they were";
    }
    if (journals) {
      EXPECT_EQ(testlib::TempDir::read(fs::path(copy) += "-wal"), "wal bytes");
      EXPECT_TRUE(fs::exists(fs::path(copy) += "-shm"));  // SQLite's index of the WAL, rebuilt from it
    }
    EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.held-").empty());

    // A new, working database in its place.
    ok(call_plugin(*plugin, app, "execute",
                   {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier) VALUES (?)"}, {"values", {"new"}}}));
    EXPECT_EQ(ok(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELECT identifier FROM subscriptions"}})),
              (json{{{"identifier", "new"}}}));

    const auto notices = platform::take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, platform::StartupNotice::Kind::DatabaseReset);
    EXPECT_EQ(notices[0].file, db_file().string());
    EXPECT_EQ(notices[0].copy, copy.string());
    EXPECT_NE(notices[0].reason.find(c.reason), std::string::npos) << notices[0].reason;
    plugin->on_exit(app);
  }
}

// A database that cannot be reached is not damaged: it is left where it is,
// the start goes on, the user is told why, and the page's calls answer it.
// As root a mode of 000 does not keep anyone out, so the refusal is made by
// the kernel for an unprivileged user in a child process.
TEST_F(SqlFixture, AnUnreachableDatabaseIsLeftAsItIsAndReported) {
  fs::create_directories(db_file());  // a directory in the file's place
  (void)platform::take_startup_notices();
  {
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app));
    EXPECT_TRUE(fs::is_directory(db_file()));
    EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.corrupt-").empty());
    const std::string answer = error(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELECT 1"}}));
    EXPECT_NE(answer.find("database sqlite:data.db could not be opened:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Is a directory"), std::string::npos) << answer;
    // The page's own load retries without telling the user twice.
    EXPECT_FALSE(error(call_plugin(*plugin, app, "load", {{"db", kDb}})).empty());
    const auto notices = platform::take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, platform::StartupNotice::Kind::DatabaseUnreadable);
    EXPECT_NE(notices[0].reason.find("Is a directory"), std::string::npos);
  }

  fs::remove_all(db_file());
  write_database(db_file(), "CREATE TABLE kept (x); INSERT INTO kept VALUES (1);");
  ::chmod(db_file().c_str(), 0000);
  const std::string before = testlib::TempDir::read(db_file());
  // The child runs as nobody when we are root; the directories let it in.
  for (fs::path p = app.paths().config_dir; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    auto plugin = make_plugin();
    if (!plugin->setup(app)) ::_exit(11);
    const auto notices = platform::take_startup_notices();
    if (notices.size() != 1 || notices[0].kind != platform::StartupNotice::Kind::DatabaseUnreadable) ::_exit(12);
    if (notices[0].reason.find("Permission denied") == std::string::npos) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 setup failed, 12 no unreadable notice, 13 reason";
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0000u) << "not repaired behind the user's back";
  EXPECT_EQ(testlib::TempDir::read(db_file()), before);
  EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.corrupt-").empty());
}

// data.db and its journal files of an earlier version, made 0644, are the
// user's alone once the database is opened.
TEST_F(SqlFixture, AnOpenedDatabaseIsNoLongerReadableByOthers) {
  {
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app));
    plugin->on_exit(app);
  }
  const fs::path wal = fs::path(db_file()) += "-wal";
  dir.write(fs::relative(wal, dir.path()), "");
  for (const fs::path& file : {db_file(), wal}) ::chmod(file.c_str(), 0644);
  auto plugin = make_plugin();
  ASSERT_TRUE(plugin->setup(app));
  for (const fs::path& file : {db_file(), wal}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
}

}  // namespace
}  // namespace varnox
