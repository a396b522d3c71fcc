// The application database through the SQL plugin: the migration on a real
// SQLite file, the schema's constraints, and the refusals that keep data safe.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "app/db_migrations.hpp"
#include "platform/plugins/sql.hpp"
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
  std::vector<std::vector<std::string>> raw_rows(const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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

TEST_F(SqlFixture, RefusesToOpenWhenTheRecordedChecksumDiffers) {
  auto altered = app::db_migrations();
  altered[0].sql += "-- an edited script\n";
  {
    auto plugin = make_plugin(altered);
    ASSERT_TRUE(plugin->setup(app));
    plugin->on_exit(app);
  }
  const std::string before = testlib::TempDir::read(db_file());
  auto plugin = make_plugin();
  auto result = plugin->setup(app);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("migration 1 (create_initial_tables) was applied with a different script"),
            std::string::npos)
      << result.error();
  EXPECT_EQ(testlib::TempDir::read(db_file()), before);
}

TEST_F(SqlFixture, BadDatabaseFilesFailTheStartAndAreLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(SqlFixture&)> prepare;
    const char* expected;
  };
  const Case cases[] = {
      {"not a database",
       [](SqlFixture& f) {
         fs::create_directories(f.db_file().parent_path());
         f.dir.write(fs::relative(f.db_file(), f.dir.path()), std::string(4096, 'x'));
       },
       "file is not a database"},
      {"table exists without the record",
       [](SqlFixture& f) {
         fs::create_directories(f.db_file().parent_path());
         sqlite3* db = nullptr;
         sqlite3_open(f.db_file().c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE subscriptions (id INTEGER); INSERT INTO subscriptions VALUES (7);", nullptr,
                      nullptr, nullptr);
         sqlite3_close(db);
       },
       "table subscriptions already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app.paths().config_dir);
    c.prepare(*this);
    const std::string before = testlib::TempDir::read(db_file());
    auto result = make_plugin()->setup(app);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("sqlite:data.db"), std::string::npos) << result.error();
    if (std::string(c.name) == "not a database") {
      EXPECT_EQ(testlib::TempDir::read(db_file()), before);
    } else {
      // The failed migration was rolled back: the user's row is there, no record was made.
      EXPECT_EQ(raw_rows("SELECT id FROM subscriptions"), (std::vector<std::vector<std::string>>{{"7"}}));
      EXPECT_TRUE(raw_rows("SELECT version FROM _varnox_migrations").empty());
    }
  }
}

}  // namespace
}  // namespace varnox
