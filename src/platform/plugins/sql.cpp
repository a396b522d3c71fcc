#include "platform/plugins/sql.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <system_error>

#include "platform/log.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "varnox::platform::sql";
constexpr std::string_view kPlugin = "sql";
constexpr std::string_view kUrlPrefix = "sqlite:";

// Our own bookkeeping of applied migrations.
constexpr const char* kMigrationTable =
    "CREATE TABLE IF NOT EXISTS _varnox_migrations ("
    " version INTEGER PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " installed_on INTEGER NOT NULL,"
    " checksum TEXT NOT NULL,"
    " execution_time_ms INTEGER NOT NULL)";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

VoidResult bind(sqlite3* db, sqlite3_stmt* stmt, const json& values, int& next) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i, ++next) {
    if (next >= static_cast<int>(values.size()))
      return Errf("the query has more parameters than the {} values given", values.size());
    const json& v = values[next];
    int rc = SQLITE_OK;
    if (v.is_null()) rc = sqlite3_bind_null(stmt, i);
    else if (v.is_boolean()) rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    else if (v.is_number_unsigned()) rc = sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(v.get<std::uint64_t>()));
    else if (v.is_number_float()) rc = sqlite3_bind_double(stmt, i, v.get<double>());
    else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      // Objects and arrays are stored as their JSON text.
      const std::string s = v.dump();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Errf("cannot bind parameter {}: {}", i, sqlite3_errmsg(db));
  }
  return {};
}

json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return json(std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
  }
}

// Runs every statement of `query`, calling on_row for each result row.
// `changes`, when given, receives the rows changed by the statements
// themselves (not those changed by a cascade or trigger).
template <class OnRow>
VoidResult run_statements(sqlite3* db, const std::string& query, const json& values, OnRow on_row,
                          std::int64_t* changes = nullptr) {
  if (!values.is_array()) return Err("`values` must be an array");
  const char* tail = query.c_str();
  const char* end = tail + query.size();
  int next_value = 0;
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &tail) != SQLITE_OK)
      return Err(sqlite3_errmsg(db));
    Statement stmt(raw);
    if (!stmt) continue;  // only white space or a comment was left
    if (auto bound = bind(db, stmt.get(), values, next_value); !bound) return bound;
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_ROW) {
        on_row(stmt.get());
        continue;
      }
      if (rc == SQLITE_DONE) break;
      return Err(sqlite3_errmsg(db));
    }
    if (changes && !sqlite3_stmt_readonly(stmt.get())) *changes += sqlite3_changes64(db);
  }
  if (next_value != static_cast<int>(values.size()))
    return Errf("{} values given for a query with {} parameters", values.size(), next_value);
  return {};
}

}  // namespace

std::string migration_checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(sql.data(), sql.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::unique_ptr<SqlDatabase>> SqlDatabase::open(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return Errf("cannot create directory {}: {}", file.parent_path().string(), ec.message());
  // The database holds subscription addresses, which carry their tokens.
  // SQLite creates a missing file with 0644 and gives its journal files the
  // database's mode, so a new one is made private before SQLite opens it.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Errf("cannot open database {}: {}", file.string(), message);
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<SqlDatabase> database(new SqlDatabase(db, file));
  // Reading the schema here makes a file that is not a database fail now,
  // with SQLite's own reason, instead of at the first query.
  if (auto ok = database->exec_script("PRAGMA foreign_keys = ON; SELECT count(*) FROM sqlite_master;"); !ok)
    return Errf("cannot open database {}: {}", file.string(), ok.error());
  return database;
}

SqlDatabase::~SqlDatabase() { sqlite3_close_v2(db_); }

std::string SqlDatabase::last_error() const { return sqlite3_errmsg(db_); }

VoidResult SqlDatabase::exec_script(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : last_error();
    sqlite3_free(message);
    return Err(std::move(text));
  }
  return {};
}

Result<ExecuteResult> SqlDatabase::execute(const std::string& query, const json& values) {
  std::lock_guard lock(mutex_);
  std::int64_t changes = 0;
  if (auto ran = run_statements(db_, query, values, [](sqlite3_stmt*) {}, &changes); !ran)
    return tl::unexpected(ran.error());
  return ExecuteResult{changes, sqlite3_last_insert_rowid(db_)};
}

Result<json> SqlDatabase::select(const std::string& query, const json& values) {
  std::lock_guard lock(mutex_);
  json rows = json::array();
  auto ran = run_statements(db_, query, values, [&rows](sqlite3_stmt* stmt) {
    json row = json::object();
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(stmt, i)] = column_value(stmt, i);
    rows.push_back(std::move(row));
  });
  if (!ran) return tl::unexpected(ran.error());
  return rows;
}

VoidResult SqlDatabase::migrate(const std::vector<Migration>& migrations) {
  std::lock_guard lock(mutex_);
  if (auto made = exec_script(kMigrationTable); !made) return Errf("cannot record migrations: {}", made.error());

  std::map<std::int64_t, std::string> applied;
  auto read = run_statements(db_, "SELECT version, checksum FROM _varnox_migrations", json::array(),
                             [&applied](sqlite3_stmt* stmt) {
                               applied[sqlite3_column_int64(stmt, 0)] =
                                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
                             });
  if (!read) return Errf("cannot read applied migrations: {}", read.error());

  // Every recorded script must still be the one we were given, before anything runs.
  for (const auto& m : migrations) {
    auto it = applied.find(m.version);
    if (it != applied.end() && it->second != migration_checksum(m.sql))
      return Errf("migration {} ({}) was applied with a different script (checksum {}); refusing to open {}",
                  m.version, m.description, it->second, file_.string());
  }

  for (const auto& m : migrations) {
    if (applied.contains(m.version)) continue;
    const auto started = std::chrono::steady_clock::now();
    if (auto begun = exec_script("BEGIN IMMEDIATE"); !begun)
      return Errf("migration {} ({}) failed: {}", m.version, m.description, begun.error());
    auto ran = exec_script(m.sql);
    if (ran) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      ran = run_statements(db_,
                           "INSERT INTO _varnox_migrations (version, description, installed_on, checksum, "
                           "execution_time_ms) VALUES (?, ?, ?, ?, ?)",
                           json::array({m.version, m.description, now.count(), migration_checksum(m.sql), elapsed.count()}),
                           [](sqlite3_stmt*) {});
    }
    if (ran) ran = exec_script("COMMIT");
    if (!ran) {
      exec_script("ROLLBACK");
      return Errf("migration {} ({}) failed: {}", m.version, m.description, ran.error());
    }
    // A PRAGMA in the script has no effect inside the transaction; keep the
    // connection's enforcement on regardless.
    exec_script("PRAGMA foreign_keys = ON");
    log::info(kTarget, "applied migration {} ({})", m.version, m.description);
  }
  return {};
}

// ---- plugin ----

SqlPlugin::SqlPlugin(std::map<std::string, std::vector<Migration>> migrations, std::vector<std::string> preload)
    : migrations_(std::move(migrations)), preload_(std::move(preload)) {}

Result<fs::path> SqlPlugin::resolve_url(const AppHandle& app, const std::string& url) {
  if (!url.starts_with(kUrlPrefix)) return Errf("unsupported database URL `{}`: only sqlite: is available", url);
  const fs::path relative(url.substr(kUrlPrefix.size()));
  if (relative.empty() || relative.is_absolute())
    return Errf("database URL `{}` must name a file relative to the configuration directory", url);
  for (const auto& part : relative) {
    if (part == "..") return Errf("database URL `{}` must not leave the configuration directory", url);
  }
  if (app.paths().config_dir.empty()) return Err("the application configuration directory is unknown");
  return (app.paths().config_dir / relative).lexically_normal();
}

Result<std::shared_ptr<SqlDatabase>> SqlPlugin::load(const AppHandle& app, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto it = databases_.find(url); it != databases_.end()) return it->second;
  auto file = resolve_url(app, url);
  if (!file) return tl::unexpected(file.error());
  auto opened = SqlDatabase::open(*file);
  if (!opened) return tl::unexpected(opened.error());
  std::shared_ptr<SqlDatabase> db = std::move(*opened);
  if (auto it = migrations_.find(url); it != migrations_.end()) {
    if (auto migrated = db->migrate(it->second); !migrated) return tl::unexpected(migrated.error());
  }
  databases_.emplace(url, db);
  return db;
}

std::shared_ptr<SqlDatabase> SqlPlugin::get(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = databases_.find(url);
  return it == databases_.end() ? nullptr : it->second;
}

bool SqlPlugin::close(const std::string& url) {
  std::lock_guard lock(mutex_);
  return databases_.erase(url) > 0;
}

VoidResult SqlPlugin::setup(AppHandle& app) {
  for (const auto& url : preload_) {
    if (auto db = load(app, url); !db) return Errf("error loading database {}: {}", url, db.error());
  }
  return {};
}

void SqlPlugin::on_exit(AppHandle&) {
  std::lock_guard lock(mutex_);
  databases_.clear();
}

bool SqlPlugin::invoke(AppHandle& app, PluginCall& call) {
  const std::string command = call.command;
  if (command != "load" && command != "execute" && command != "select" && command != "close") return false;
  respond_in_background(call, [this, &app, command, args = call.args]() -> Result<json> {
    const PluginCall view{command, args, {}, {}};
    if (command == "close") {
      auto db = optional_arg<std::string>(kPlugin, view, "db");
      if (!db) return tl::unexpected(db.error());
      if (*db) return close(**db);
      std::lock_guard lock(mutex_);
      databases_.clear();
      return true;
    }
    auto url = required_arg<std::string>(kPlugin, view, "db");
    if (!url) return tl::unexpected(url.error());
    if (command == "load") {
      auto db = load(app, *url);
      if (!db) return tl::unexpected(db.error());
      return *url;
    }
    auto db = get(*url);
    if (!db) return Errf("database {} is not loaded", *url);
    auto query = required_arg<std::string>(kPlugin, view, "query");
    if (!query) return tl::unexpected(query.error());
    const json values = args.is_object() && args.contains("values") && !args["values"].is_null() ? args["values"] : json::array();
    if (command == "execute") {
      auto done = db->execute(*query, values);
      if (!done) return tl::unexpected(done.error());
      return json{{"rowsAffected", done->rows_affected}, {"lastInsertId", done->last_insert_id}};
    }
    return db->select(*query, values);
  });
  return true;
}

}  // namespace varnox::platform
