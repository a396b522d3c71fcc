#pragma once
// SQL over SQLite: databases named by URL ("sqlite:<file>", the file relative
// to the application configuration directory), positional "?" parameters,
// rows as objects keyed by column, and versioned migrations recorded with a
// checksum of their script.
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plugin.hpp"
#include "platform/result.hpp"

namespace varnox::platform {

struct Migration {
  enum class Kind { Up };
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  Kind kind = Kind::Up;
};

// SHA-256 of a migration script, lower-case hex: what the migration record keeps.
std::string migration_checksum(std::string_view sql);

struct ExecuteResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One connection. Calls are serialised by its own mutex, so it may be used
// from any thread; foreign-key enforcement is on for every connection.
class SqlDatabase {
 public:
  // A hot journal beside the file is rolled back first, as SQLite does for
  // any reader. `damaged`, when given, is set when the failure lies in the
  // file's contents as SQLite judges them (not a database, corrupt, a failed
  // quick check) rather than in reaching it; `created`, when the file did
  // not exist and this call made it.
  static Result<std::unique_ptr<SqlDatabase>> open(const std::filesystem::path& file, bool* damaged = nullptr,
                                                   bool* created = nullptr);
  ~SqlDatabase();
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;

  // Runs the statements of `query`; `values` (a JSON array) bind the "?"
  // parameters in order.
  Result<ExecuteResult> execute(const std::string& query, const nlohmann::json& values = nlohmann::json::array());
  // Rows as objects keyed by column name, in column order of the result.
  Result<nlohmann::json> select(const std::string& query, const nlohmann::json& values = nlohmann::json::array());
  // Applies the migrations not yet recorded, each in its own transaction.
  // A recorded checksum that differs from the given script is an error and
  // nothing is applied. `damaged`, when given, is set when the failure lies
  // in the file: corrupt as SQLite says, or holding a schema without our
  // record of migrations (made by someone else), which is found before the
  // file is written. A script that fails or a checksum that differs is an
  // error, not damage: the file is sound and an earlier build still opens it.
  VoidResult migrate(const std::vector<Migration>& migrations, bool* damaged = nullptr);

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  SqlDatabase(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  VoidResult exec_script(const std::string& sql);
  std::string last_error() const;

  std::mutex mutex_;
  sqlite3* db_;
  std::filesystem::path file_;
};

// "plugin:sql|<command>": load, execute, select, close.
class SqlPlugin : public Plugin {
 public:
  // `migrations` by database URL; `preload` lists the URLs opened (and
  // migrated) when the application is built.
  SqlPlugin(std::map<std::string, std::vector<Migration>> migrations, std::vector<std::string> preload);

  std::string_view name() const override { return "sql"; }
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;
  void on_exit(AppHandle& app) override;

  // The backend's access: opens (once) and migrates the database of `url`.
  // A damaged file (see SqlDatabase::open and migrate) is moved aside as
  // "<file>.corrupt-<ms>" (with its -wal and -shm) and a new database is
  // made; a file that cannot be reached (no permission, a directory in its
  // place), a migration that fails, and any file this run made itself are
  // left as they are. Either way the user is told once.
  Result<std::shared_ptr<SqlDatabase>> load(const AppHandle& app, const std::string& url);
  std::shared_ptr<SqlDatabase> get(const std::string& url);
  bool close(const std::string& url);

  // The file behind "sqlite:<path>": relative, below the configuration directory.
  static Result<std::filesystem::path> resolve_url(const AppHandle& app, const std::string& url);

 private:
  std::map<std::string, std::vector<Migration>> migrations_;
  std::vector<std::string> preload_;
  std::mutex mutex_;  // guards databases_; held across a load so a URL opens once
  std::map<std::string, std::shared_ptr<SqlDatabase>> databases_;
  // Why a database preloaded at start could not be opened: the answer to the
  // page's calls on it.
  std::map<std::string, std::string> failures_;
  // Database files this run created (device and inode, so that a file put
  // in the place of one of them is judged as any other): never moved aside.
  std::set<std::pair<dev_t, ino_t>> made_;
};

}  // namespace varnox::platform
