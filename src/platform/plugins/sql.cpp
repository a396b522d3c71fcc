#include "platform/plugins/sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/plugins/atomic_file.hpp"
#include "platform/plugins/plugin_args.hpp"
#include "platform/startup_notices.hpp"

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

// The failures that lie in a file's contents; the others (no permission, a
// full disk, a lock held by another process) say nothing against the file.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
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

Result<std::unique_ptr<SqlDatabase>> SqlDatabase::open(const fs::path& file, bool* damaged, bool* created) {
  if (created) *created = false;
  if (file.has_parent_path()) {
    if (auto made = create_private_directories(file.parent_path()); !made) return tl::unexpected(made.error());
  }
  // The database holds subscription addresses, which carry their tokens.
  // SQLite creates a missing file with 0644 and gives its journal files the
  // database's mode, so a new one is made private before SQLite opens it,
  // and one that an earlier version left readable by others loses those
  // bits now, with the journal files it left. Only bits are taken away: a
  // file its owner made unreadable is reported as such, not opened.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
    if (created) *created = true;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path one = fs::path(file) += suffix;
    struct stat st {};
    if (::lstat(one.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(one.c_str(), st.st_mode & 0600);
  }
  // SQLite would answer a file it cannot reach with a bare "unable to open";
  // the system's reason tells the user what to mend.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else if (errno != ENOENT) {
    return Errf("cannot open database {}: {}", file.string(), std::strerror(errno));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (damaged) *damaged = is_damage(rc);
    sqlite3_close(db);
    return Errf("cannot open database {}: {}", file.string(), message);
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<SqlDatabase> database(new SqlDatabase(db, file));
  // Reading the schema here makes a file that is not a database fail now,
  // with SQLite's own reason, instead of at the first query. It is also
  // where SQLite rolls back a hot journal: a file left shorter than its
  // header says by a write killed mid-commit is whole again after it, so the
  // file is judged only from here on, by SQLite itself.
  if (auto ok = database->exec_script("PRAGMA foreign_keys = ON; SELECT count(*) FROM sqlite_master;"); !ok) {
    if (damaged) *damaged = is_damage(sqlite3_errcode(db));
    return Errf("cannot open database {}: {}", file.string(), ok.error());
  }
  // Damage in pages the schema read did not reach (a file cut short with no
  // journal to restore it) would otherwise show only at the first query that
  // reaches it, after the page had already shown an empty list.
  std::vector<std::string> problems;
  auto checked = run_statements(db, "PRAGMA quick_check", json::array(), [&problems](sqlite3_stmt* stmt) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    problems.emplace_back(text ? text : "");
  });
  if (!checked) {
    if (damaged) *damaged = is_damage(sqlite3_errcode(db));
    return Errf("cannot open database {}: {}", file.string(), checked.error());
  }
  if (problems.size() != 1 || problems[0] != "ok") {
    if (damaged) *damaged = true;
    return Errf("cannot open database {}: the integrity check failed: {}", file.string(),
                problems.empty() ? std::string("no answer") : problems[0]);
  }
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

VoidResult SqlDatabase::migrate(const std::vector<Migration>& migrations, bool* damaged) {
  std::lock_guard lock(mutex_);
  bool ignored = false;
  bool& bad = damaged ? *damaged : ignored;
  // A file that holds a schema but no record of ours was made by someone
  // else: it is judged before anything is written to it, so that a copy
  // kept for the user is the file as the user had it.
  bool recorded = false;
  std::vector<std::string> objects;
  auto listed = run_statements(db_, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                               json::array(), [&](sqlite3_stmt* stmt) {
                                 const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                                 const std::string one = name ? name : "";
                                 if (one == "_varnox_migrations") recorded = true;
                                 objects.push_back(one);
                               });
  if (!listed) {
    bad = is_damage(sqlite3_errcode(db_));
    return Errf("cannot read the schema: {}", listed.error());
  }
  if (!recorded && !objects.empty()) {
    bad = true;
    std::string names;
    for (const auto& one : objects) names += (names.empty() ? "" : ", ") + one;
    return Errf("the file holds another schema ({}) and no record of ours", names);
  }
  if (auto made = exec_script(kMigrationTable); !made) {
    bad = is_damage(sqlite3_errcode(db_));
    return Errf("cannot record migrations: {}", made.error());
  }

  std::map<std::int64_t, std::string> applied;
  auto read = run_statements(db_, "SELECT version, checksum FROM _varnox_migrations", json::array(),
                             [&applied](sqlite3_stmt* stmt) {
                               applied[sqlite3_column_int64(stmt, 0)] =
                                   reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
                             });
  if (!read) {
    bad = is_damage(sqlite3_errcode(db_));
    return Errf("cannot read applied migrations: {}", read.error());
  }

  // Every recorded script must still be the one we were given, before anything runs.
  for (const auto& m : migrations) {
    auto it = applied.find(m.version);
    if (it != applied.end() && it->second != migration_checksum(m.sql)) {
      // Our own database, sound, that this build cannot run on: an error
      // to report, never a reason to set the file aside (an earlier build
      // still opens it).
      log::warn(kTarget, "{}: migration {} recorded with checksum {}, this build's script has {}", file_.string(),
                m.version, it->second, migration_checksum(m.sql));
      return Errf("migration {} ({}) was applied with a different script than this version has", m.version,
                  m.description);
    }
  }

  for (const auto& m : migrations) {
    if (applied.contains(m.version)) continue;
    const auto started = std::chrono::steady_clock::now();
    if (auto begun = exec_script("BEGIN IMMEDIATE"); !begun) {
      bad = is_damage(sqlite3_errcode(db_));
      return Errf("migration {} ({}) failed: {}", m.version, m.description, begun.error());
    }
    auto ran = exec_script(m.sql);
    const int script_code = ran ? SQLITE_OK : sqlite3_errcode(db_);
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
      const int code = script_code != SQLITE_OK ? script_code : sqlite3_errcode(db_);
      // A script that fails on our own sound file (a statement this SQLite
      // does not know, a bug in a later migration) says nothing against the
      // file: it fails the same way on a new one. Only SQLite's own verdict
      // of damage counts.
      bad = is_damage(code);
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

namespace {

// Opens and migrates; `damaged` tells whether a failure lies in the file.
Result<std::shared_ptr<SqlDatabase>> open_migrated(const fs::path& file, const std::vector<Migration>* migrations,
                                                   bool& damaged, bool& created) {
  damaged = false;
  auto opened = SqlDatabase::open(file, &damaged, &created);
  if (!opened) return tl::unexpected(opened.error());
  std::shared_ptr<SqlDatabase> db = std::move(*opened);
  if (migrations) {
    if (auto migrated = db->migrate(*migrations, &damaged); !migrated) {
      if (damaged) return tl::unexpected(migrated.error());
      return Errf("the database could not be brought up to date, and was not changed: {}", migrated.error());
    }
  }
  return db;
}

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

// SQLite deletes the journal files beside a file it could not read when it
// closes it, and they may hold the user's latest changes: while a database
// is tried, its journal files are held by a second name (a hard link).
class JournalHold {
 public:
  explicit JournalHold(const fs::path& file) {
    for (const char* suffix : kJournalSuffixes) {
      fs::path journal = file;
      journal += suffix;
      fs::path held = file;
      held += fmt::format(".held-{}{}", ::getpid(), suffix);
      ::unlink(held.c_str());
      if (::link(journal.c_str(), held.c_str()) == 0) held_.emplace_back(suffix, held);
    }
  }
  ~JournalHold() {
    for (const auto& [suffix, held] : held_) ::unlink(held.c_str());
  }
  JournalHold(const JournalHold&) = delete;
  JournalHold& operator=(const JournalHold&) = delete;

  // Moves the held journal files to `aside` + their suffix.
  void move_to(const fs::path& file, const fs::path& aside) {
    std::error_code ec;
    for (const auto& [suffix, held] : held_) {
      fs::path to = aside;
      to += suffix;
      fs::path original = file;
      original += suffix;
      if (::rename(held.c_str(), to.c_str()) == 0) fs::remove(original, ec);
    }
    held_.clear();
  }

  // Puts back the journal files SQLite deleted, when the database stays where it is.
  void restore(const fs::path& file) {
    for (const auto& [suffix, held] : held_) {
      fs::path original = file;
      original += suffix;
      (void)::link(held.c_str(), original.c_str());  // one still there stays as it is
    }
  }

 private:
  std::vector<std::pair<std::string, fs::path>> held_;
};

// Moves the database to "<file>.corrupt-<ms>" and its journal files after it
// ("-wal", "-shm" follow the copy's name, so that SQLite opening the copy
// finds its journal); answers the copy's path.
Result<fs::path> move_database_aside(const fs::path& file, JournalHold& journals) {
  const fs::path aside = corrupt_copy_path(file);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return Errf("cannot move {} aside: {}", file.string(), ec.message());
  journals.move_to(file, aside);
  return aside;
}

// The file's identity: a file put in the place of one we made is not ours.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The cause alone, for the user's notice, which names the file itself.
std::string cause_of(const std::string& error, const fs::path& file) {
  const std::string prefix = "cannot open database " + file.string() + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

Result<std::shared_ptr<SqlDatabase>> SqlPlugin::load(const AppHandle& app, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto it = databases_.find(url); it != databases_.end()) return it->second;
  auto file = resolve_url(app, url);
  if (!file) return tl::unexpected(file.error());
  const auto found = migrations_.find(url);
  const std::vector<Migration>* migrations = found == migrations_.end() ? nullptr : &found->second;

  // The page retries a database that failed at start; the user was told once.
  const bool told = failures_.contains(url);
  const auto tell = [&](StartupNotice notice) {
    if (!told) record_startup_notice(std::move(notice));
  };
  bool damaged = false;
  bool created = false;
  std::optional<JournalHold> journals(std::in_place, *file);
  auto db = open_migrated(*file, migrations, damaged, created);
  const auto id = file_id(*file);
  if (created && id) made_.insert(*id);
  // A file this run made holds nothing of the user's: whatever fails on it
  // fails the same on the next new one, and moving it aside would only
  // pile up empty copies with every retry.
  if (!db && damaged && id && made_.contains(*id)) damaged = false;
  if (!db && damaged) {
    // What cannot be read as our database is kept for the user, never
    // overwritten, and the application starts with an empty one.
    const std::string reason = db.error();
    auto aside = move_database_aside(*file, *journals);
    if (!aside) {
      journals->restore(*file);
      log::error(kTarget, "{}; {}", reason, aside.error());
      tell({StartupNotice::Kind::DatabaseUnreadable, file->string(), {}, cause_of(reason, *file)});
      failures_[url] = fmt::format("database {} could not be opened: {}", url, reason);
      return tl::unexpected(reason);
    }
    log::warn(kTarget, "{}: moved aside to {}; starting with a new database", reason, aside->string());
    tell({StartupNotice::Kind::DatabaseReset, file->string(), aside->string(), cause_of(reason, *file)});
    journals.reset();
    db = open_migrated(*file, migrations, damaged, created);
    if (const auto made = file_id(*file); created && made) made_.insert(*made);
  } else if (!db) {
    log::error(kTarget, "{}; the file is left as it is", db.error());
    tell({StartupNotice::Kind::DatabaseUnreadable, file->string(), {}, cause_of(db.error(), *file)});
  }
  if (!db) {
    failures_[url] = fmt::format("database {} could not be opened: {}", url, db.error());
    return tl::unexpected(db.error());
  }
  failures_.erase(url);
  databases_.emplace(url, *db);
  return *db;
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
  // A database that cannot be opened no longer keeps the window from
  // appearing: the user is told (load() recorded why), and the page's calls
  // on it answer the reason.
  for (const auto& url : preload_) (void)load(app, url);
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
    if (!db) {
      std::lock_guard lock(mutex_);
      if (auto failed = failures_.find(*url); failed != failures_.end()) return Err(failed->second);
      return Errf("database {} is not loaded", *url);
    }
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
