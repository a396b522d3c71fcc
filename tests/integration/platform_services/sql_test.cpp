// The application database through the SQL plugin: the migration on a real
// SQLite file, the schema's constraints, and the refusals that keep data safe.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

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
// database is made, the log says so and the user is told once. Damage is
// what SQLite itself reports, or a schema that holds no record of ours.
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
       "database disk image is malformed"},
      {"a foreign table of our name",
       [](SqlFixture& f) {
         write_database(f.db_file(), "CREATE TABLE subscriptions (id INTEGER); INSERT INTO subscriptions VALUES (7);");
       },
       "the file holds another schema (subscriptions) and no record of ours"},
      {"another program's tables",
       [](SqlFixture& f) {
         write_database(f.db_file(), "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');"
                                     "CREATE INDEX notes_body ON notes (body);");
       },
       "the file holds another schema (notes, notes_body) and no record of ours"},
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
    // Judged before anything was written: the copy is the user's file, byte for byte.
    EXPECT_TRUE(testlib::TempDir::read(copy) == before) << "the user's bytes are kept as they were";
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

// A migration that fails on the user's sound database is an error, not
// damage: the file stays where it is, byte for byte, the user is told once,
// the page's retries move nothing, and the earlier build still opens it.
TEST_F(SqlFixture, AFailedMigrationLeavesTheDatabaseWhereItIs) {
  auto later = app::db_migrations();
  later.push_back({2, "rename_with_a_missing_function",
                   "UPDATE subscriptions SET name = varnox_missing_function(name);", platform::Migration::Kind::Up});
  auto edited = app::db_migrations();
  edited[0].sql += "-- an edited script\n";
  struct Case {
    const char* name;
    std::vector<platform::Migration> migrations;
    const char* reason;
  };
  const Case cases[] = {
      {"a later migration uses a function this SQLite lacks", later,
       "migration 2 (rename_with_a_missing_function) failed: no such function: varnox_missing_function"},
      {"our migration with another script", edited, "migration 1 (create_initial_tables) was applied with a different script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app.paths().config_dir);
    {
      auto plugin = make_plugin();
      ASSERT_TRUE(plugin->setup(app));
      ok(call_plugin(*plugin, app, "execute",
                     {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier, name) VALUES (?, ?)"},
                      {"values", {"mine", "my provider"}}}));
      plugin->on_exit(app);
    }
    const std::string before = testlib::TempDir::read(db_file());
    (void)platform::take_startup_notices();
    {
      auto plugin = make_plugin(c.migrations);
      ASSERT_TRUE(plugin->setup(app)) << "the window still appears";
      for (int retry = 0; retry < 3; ++retry) {
        const std::string answer = error(call_plugin(*plugin, app, "load", {{"db", kDb}}));
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
      }
      const std::string answer = error(call_plugin(*plugin, app, "select", {{"db", kDb}, {"query", "SELECT 1"}}));
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
      const auto notices = platform::take_startup_notices();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, platform::StartupNotice::Kind::DatabaseUnreadable);
      EXPECT_EQ(notices[0].file, db_file().string());
      EXPECT_NE(notices[0].reason.find(c.reason), std::string::npos) << notices[0].reason;
      plugin->on_exit(app);
    }
    EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.").empty());
    EXPECT_TRUE(testlib::TempDir::read(db_file()) == before) << "the user's file is untouched";
    // The earlier build finds the user's subscription where it was.
    auto earlier = make_plugin();
    ASSERT_TRUE(earlier->setup(app));
    EXPECT_EQ(ok(call_plugin(*earlier, app, "select", {{"db", kDb}, {"query", "SELECT name FROM subscriptions"}})),
              (json{{{"name", "my provider"}}}));
    earlier->on_exit(app);
  }

  // On a fresh profile the failing migration fails the same way on the file
  // this run made: it is never moved aside, however often the page retries.
  fs::remove_all(app.paths().config_dir);
  auto plugin = make_plugin(later);
  ASSERT_TRUE(plugin->setup(app));
  for (int retry = 0; retry < 3; ++retry) EXPECT_FALSE(error(call_plugin(*plugin, app, "load", {{"db", kDb}})).empty());
  EXPECT_TRUE(fs::exists(db_file()));
  EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.").empty());
  EXPECT_EQ(raw_rows("SELECT version FROM _varnox_migrations"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// The file this run made holds nothing of the user's; it stays where it is
// even when it cannot be read (here: overwritten in place while closed). A
// file put in its place is the user's again, and judged as any other.
TEST_F(SqlFixture, AFileThisRunMadeIsNeverMovedAside) {
  auto plugin = make_plugin();
  ASSERT_TRUE(plugin->setup(app));
  EXPECT_EQ(ok(call_plugin(*plugin, app, "close", {{"db", kDb}})), json(true));
  const std::string garbage(4096, 'x');
  dir.write(fs::relative(db_file(), dir.path()), garbage);  // in place: the same file
  EXPECT_NE(error(call_plugin(*plugin, app, "load", {{"db", kDb}})).find("file is not a database"), std::string::npos);
  EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.").empty());
  EXPECT_TRUE(testlib::TempDir::read(db_file()) == garbage) << "left as it is";

  const fs::path other = dir / "other.db";
  dir.write("other.db", garbage);
  fs::rename(other, db_file());
  EXPECT_EQ(ok(call_plugin(*plugin, app, "load", {{"db", kDb}})), json(kDb));
  const auto copies = files_starting(app.paths().config_dir, "data.db.corrupt-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(testlib::TempDir::read(copies[0]) == garbage) << "the copy is the file put in its place";
}

// Runs `write` in a child process that strace kills with SIGKILL on entering
// its `n`-th pwrite64 (the write is not made). Answers whether it was killed
// there; false once the child makes fewer writes and finishes.
bool killed_at_write(int n, const std::function<void()>& write) {
  const pid_t writer = ::fork();
  if (writer < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (writer == 0) {
    // Write only once strace holds this process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::ifstream status("/proc/self/status");
      std::string line;
      bool traced = false;
      while (std::getline(status, line))
        if (line.starts_with("TracerPid:")) traced = std::stol(line.substr(10)) != 0;
      if (traced) break;
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      ::usleep(2000);
    }
    write();
    ::_exit(0);
  }
  const std::string pid = std::to_string(writer);
  const std::string inject = "pwrite64:signal=KILL:when=" + std::to_string(n);
  const pid_t tracer = ::fork();
  if (tracer < 0) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (tracer == 0) {
    ::execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", ("inject=" + inject).c_str(),
             "-p", pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  int traced = 0;
  ::waitpid(tracer, &traced, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ADD_FAILURE() << "the writer was never traced (strace missing?)";
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The header's page count against the file's length.
bool shorter_than_its_header(const fs::path& file) {
  const std::string bytes = testlib::TempDir::read(file);
  if (bytes.size() < 100) return false;
  const auto at = [&bytes](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  const std::uint64_t page_size = at(16) << 8 | at(17);
  const std::uint64_t pages = at(28) << 24 | at(29) << 16 | at(30) << 8 | at(31);
  return bytes.size() < page_size * pages;
}

// A subscription update that grows data.db, killed at each of its writes in
// turn: the ordinary state after a crash or a power cut. SQLite rolls the
// hot journal back when the file is next opened, so the subscription is
// there as it was before the update, nothing is moved aside and the user is
// not alarmed; among the states is the one where the file is shorter than
// its header says.
TEST_F(SqlFixture, AWriteKilledMidCommitIsRolledBackNotMovedAside) {
  const std::string old_config = R"({"outbounds":[]})";
  {
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app));
    ok(call_plugin(*plugin, app, "execute",
                   {{"db", kDb}, {"query", "INSERT INTO subscriptions (identifier, name) VALUES (?, ?)"},
                    {"values", {"mine", "my provider"}}}));
    ok(call_plugin(*plugin, app, "execute",
                   {{"db", kDb}, {"query", "INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)"},
                    {"values", {"mine", old_config}}}));
    plugin->on_exit(app);
  }
  const fs::path pristine = dir / "pristine.db";
  fs::copy_file(db_file(), pristine);
  const fs::path journal = fs::path(db_file()) += "-journal";
  std::string new_config = R"({"outbounds":[)";
  for (int i = 0; i < 1500; ++i) new_config += R"({"type":"direct","tag":"node-)" + std::to_string(i) + R"("},)";
  new_config += "{}]}";

  int crashes = 0;
  int cut_short = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    fs::remove(journal);
    fs::copy_file(pristine, db_file(), fs::copy_options::overwrite_existing);
    const bool killed = killed_at_write(n, [&] {
      auto db = platform::SqlDatabase::open(db_file());
      if (!db) ::_exit(4);
      if (!(*db)->execute("UPDATE subscription_configs SET config_content = ? WHERE identifier = ?",
                          json::array({new_config, "mine"})))
        ::_exit(5);
    });
    if (::testing::Test::HasFailure()) return;
    if (!killed) {
      EXPECT_FALSE(fs::exists(journal)) << "the update ran to its end";
      break;
    }
    ASSERT_LT(n, 1000) << "the writer was never left alone";
    ++crashes;
    if (shorter_than_its_header(db_file())) {
      ++cut_short;
      EXPECT_GT(fs::file_size(journal), 0u) << "a hot journal beside it";
    }

    (void)platform::take_startup_notices();
    auto plugin = make_plugin();
    ASSERT_TRUE(plugin->setup(app));
    EXPECT_TRUE(files_starting(app.paths().config_dir, "data.db.").empty());
    EXPECT_TRUE(platform::take_startup_notices().empty());
    EXPECT_EQ(ok(call_plugin(*plugin, app, "select",
                             {{"db", kDb},
                              {"query", "SELECT s.name, c.config_content FROM subscriptions s "
                                        "JOIN subscription_configs c USING (identifier)"}})),
              (json{{{"name", "my provider"}, {"config_content", old_config}}}));
    plugin->on_exit(app);
  }
  RecordProperty("crash_states", crashes);
  RecordProperty("cut_short", cut_short);
  EXPECT_GT(crashes, 2);
  EXPECT_GT(cut_short, 0) << "no write was killed with the file shorter than its header says";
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
