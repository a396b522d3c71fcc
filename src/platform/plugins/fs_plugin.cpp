/*
 * Answers a page's file commands: invoke picks out the known ones and hands them to a background
 * task, where run does the work and returns the JSON answer. Each path a page names goes through
 * scoped_path first, which joins a relative path to its base directory and asks the FsScope
 * whether it may be used. That scope is either handed over ready-made or built in setup, so a
 * plugin made from patterns must be set up before its first call. Files opened here for writing go
 * through open_private, which settles their mode before any byte is written.
 */
#include "platform/plugins/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/granted_files.hpp"
#include "platform/plugins/atomic_file.hpp"
#include "platform/plugins/base64.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kPlugin = "fs";

// invoke lets only these names reach run, so a new command needs both an entry here and a branch
// there.
const std::set<std::string, std::less<>> kImplemented = {
    "exists", "read_file", "read_text_file", "write_file", "write_text_file", "create",
    "mkdir",  "read_dir",  "remove",         "rename",     "copy_file",       "truncate"};
// Granted to pages but used by none of them.
const std::set<std::string, std::less<>> kNotImplemented = {"ftruncate", "write", "read_text_file_lines",
                                                            "read_text_file_lines_next"};

// Gives the text at options[key], or an empty one if any step is absent or of another type;
// scoped_path takes empty as "no base directory". The checks come before the accesses because
// value() throws on a non-object and operator[] on a const object needs an existing key.
std::string option(const json& args, const char* key) {
  if (!args.is_object()) return {};
  const json options = args.value("options", json::object());
  if (!options.is_object() || !options.contains(key) || !options[key].is_string()) return {};
  return options[key].get<std::string>();
}

// Same lookup as option() for a boolean. A value of another type counts as absent: {"append": 1}
// gives the fallback.
bool flag(const json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  const json options = args.value("options", json::object());
  if (!options.is_object() || !options.contains(key) || !options[key].is_boolean()) return fallback;
  return options[key].get<bool>();
}

// The page writes the core's configuration (the control-API secret, node
// credentials) through this plugin into the application's own directories:
// every file it writes or creates is the user's alone after the call,
// whatever mode it had before.
constexpr mode_t kFileMode = 0600;

// Opens `file` for writing and gives it kFileMode.
Result<int> open_private(const fs::path& file, int flags) {
  // The mode given to open counts only for a file it creates, and the umask can narrow it; the
  // fchmod below sets it for a file that already existed too.
  const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) return Errf("cannot open {}: {}", file.string(), std::strerror(errno));
  if (::fchmod(fd, kFileMode) != 0) {
    // The text is taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return Errf("cannot set the mode of {}: {}", file.string(), reason);
  }
  return fd;
}

// Adds the bytes at the end of the file in place, so what was written before a failure stays
// there. Without `create` a missing file makes the open fail. Empty input still opens the file,
// and with `create` makes it.
VoidResult append_to(const fs::path& file, std::string_view bytes, bool create) {
  auto opened = open_private(file, O_APPEND | (create ? O_CREAT : 0));
  if (!opened) return tl::unexpected(opened.error());
  const int fd = *opened;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before anything was written; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return Errf("cannot write {}: {}", file.string(), reason);
    }
    // write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// Turns the error code of a std::filesystem call into the command's answer: JSON null on success,
// otherwise a message naming `path`.
Result<json> done(std::error_code ec, std::string_view what, const fs::path& path) {
  if (ec) return Errf("{} {}: {}", what, path.string(), ec.message());
  return nullptr;
}

}  // namespace

// Naming a directory here grants nothing, since scoped_path still puts the joined path before the
// scope. Names are case-sensitive.
Result<fs::path> base_directory(const AppPaths& paths, std::string_view name) {
  if (name == "AppConfig") return paths.config_dir;
  if (name == "AppData") return paths.data_dir;
  if (name == "AppLocalData") return paths.local_data_dir;
  if (name == "AppCache") return paths.cache_dir;
  if (name == "AppLog") return paths.log_dir;
  if (name == "Resource") return paths.resource_dir;
  if (name == "Temp") return fs::temp_directory_path();
  if (name == "Home") {
    // A relative HOME would make the result depend on the working directory, so it counts as
    // missing.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    return Err("unknown path: no home directory");
  }
  return Errf("unknown base directory `{}`", name);
}

// An absolute path is used as it is and base_dir is ignored. With a data directory of /d,
// "p/a.yaml" in "AppData" becomes /d/p/a.yaml, while "../x" becomes /d/../x, which the scope
// refuses for its "..".
Result<fs::path> FsPlugin::scoped_path(const AppHandle& app, const std::string& path, const std::string& base_dir) const {
  fs::path target(path);
  if (path.empty()) return Err("forbidden path: the path is empty");
  if (!target.is_absolute()) {
    if (base_dir.empty()) return Errf("forbidden path: {} is relative and no base directory was given", path);
    auto base = base_directory(app.paths(), base_dir);
    if (!base) return tl::unexpected(base.error());
    target = *base / target;
  }
  return scope_->check(target);
}

Result<json> FsPlugin::run(const AppHandle& app, const std::string& command, const json& args) const {
  // Built only so that required_arg and optional_arg can be used here; the answer goes back as the
  // return value.
  const PluginCall view{command, args, {}, {}};
  if (command == "rename" || command == "copy_file") {
    const bool rename = command == "rename";
    auto from_arg = required_arg<std::string>(kPlugin, view, rename ? "oldPath" : "fromPath");
    if (!from_arg) return tl::unexpected(from_arg.error());
    auto to_arg = required_arg<std::string>(kPlugin, view, rename ? "newPath" : "toPath");
    if (!to_arg) return tl::unexpected(to_arg.error());
    // Source and target are both checked before anything on disk changes.
    auto from = scoped_path(app, *from_arg, option(args, rename ? "oldPathBaseDir" : "fromPathBaseDir"));
    if (!from) return tl::unexpected(from.error());
    auto to = scoped_path(app, *to_arg, option(args, rename ? "newPathBaseDir" : "toPathBaseDir"));
    if (!to) return tl::unexpected(to.error());
    std::error_code ec;
    // Either call replaces a file that already exists at the target.
    if (rename) fs::rename(*from, *to, ec);
    else fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
    return done(ec, rename ? "cannot rename" : "cannot copy", *from);
  }

  auto path_arg = required_arg<std::string>(kPlugin, view, "path");
  if (!path_arg) return tl::unexpected(path_arg.error());
  auto path = scoped_path(app, *path_arg, option(args, "baseDir"));
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;

  if (command == "exists") {
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present. A lookup that fails, for example for lack of permission, answers false.
    const bool present = fs::exists(fs::symlink_status(*path, ec));
    return present;
  }
  if (command == "read_file" || command == "read_text_file") {
    auto bytes = read_whole_file(*path);
    if (!bytes) return tl::unexpected(bytes.error());
    if (command == "read_file") return base64_encode(*bytes);
    // Invalid UTF-8 is replaced by U+FFFD so the answer is always valid JSON text.
    return json::parse(json(*bytes).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (command == "write_file" || command == "write_text_file") {
    auto data = required_arg<std::string>(kPlugin, view, "data");
    if (!data) return tl::unexpected(data.error());
    std::string bytes = std::move(*data);
    // Only write_file carries base64. It is decoded before the file is touched, so bad input
    // leaves the old content alone.
    if (command == "write_file") {
      auto decoded = base64_decode(bytes);
      if (!decoded) return Errf("invalid args `data` for command `plugin:fs|write_file`: {}", decoded.error());
      bytes = std::move(*decoded);
    }
    const bool create = flag(args, "create", true);
    // Appending changes the file in place; otherwise the whole content is replaced through
    // write_file_atomically.
    if (flag(args, "append", false)) {
      if (auto ok = append_to(*path, bytes, create); !ok) return tl::unexpected(ok.error());
      return nullptr;
    }
    // write_file_atomically is not told about `create`, so the wish not to make a new file is
    // honoured here.
    if (!create && !fs::exists(*path, ec)) return Errf("cannot write {}: no such file", path->string());
    if (auto ok = write_file_atomically(*path, bytes, kFileMode); !ok) return tl::unexpected(ok.error());
    return nullptr;
  }
  if (command == "create") {
    // An existing file is emptied, not refused.
    auto opened = open_private(*path, O_CREAT | O_TRUNC);
    if (!opened) return tl::unexpected(opened.error());
    ::close(*opened);
    return nullptr;
  }
  if (command == "mkdir") {
    const bool recursive = flag(args, "recursive", false);
    if (auto made = recursive ? create_private_directories(*path) : create_private_directory(*path); !made)
      return tl::unexpected(made.error());
    return nullptr;
  }
  if (command == "read_dir") {
    json entries = json::array();
    // If the directory cannot be opened, the iterator equals `end` and the loop is skipped; that
    // error and one met while advancing are both reported after the loop.
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from `ec` so that one entry whose type cannot be read does not end the listing.
      // The file and directory tests follow links: a link to a directory has both isDirectory and
      // isSymlink true.
      std::error_code entry_ec;
      entries.push_back({{"name", it->path().filename().string()},
                         {"isFile", it->is_regular_file(entry_ec)},
                         {"isDirectory", it->is_directory(entry_ec)},
                         {"isSymlink", it->is_symlink(entry_ec)}});
    }
    if (ec) return Errf("cannot read directory {}: {}", path->string(), ec.message());
    return entries;
  }
  if (command == "remove") {
    // remove_all treats a missing path as success. Plain remove returns false with no error in
    // that case, which the next line turns into a failure.
    if (flag(args, "recursive", false)) fs::remove_all(*path, ec);
    else if (!fs::remove(*path, ec) && !ec) return Errf("cannot remove {}: no such file or directory", path->string());
    return done(ec, "cannot remove", *path);
  }
  if (command == "truncate") {
    auto len = optional_arg<std::uintmax_t>(kPlugin, view, "len");
    if (!len) return tl::unexpected(len.error());
    // Without `len` the file is emptied; a length beyond the current size extends it with zero
    // bytes.
    fs::resize_file(*path, len->value_or(0), ec);
    return done(ec, "cannot truncate", *path);
  }
  return Errf("command plugin:fs|{} not implemented", command);
}

// The patterns are copied into strings because they are used only later, in setup. Until then
// scope_ is null, and scope() and scoped_path must not be called.
FsPlugin::FsPlugin(std::span<const std::string_view> allow, std::span<const std::string_view> deny)
    : allow_(allow.begin(), allow.end()), deny_(deny.begin(), deny.end()) {}

VoidResult FsPlugin::setup(AppHandle& app) {
  if (scope_) return {};  // handed over ready-made
  // These views point into allow_ and deny_; the scope copies what it needs while it is
  // constructed.
  const std::vector<std::string_view> allow(allow_.begin(), allow_.end());
  const std::vector<std::string_view> deny(deny_.begin(), deny_.end());
  auto scope = std::make_shared<FsScope>(app.paths(), allow, deny);
  scope_ = scope;
  app.manage<FsScope>(scope);
  // The sink shares ownership of the scope and does not refer to the plugin. It is set before the
  // restore below so that restored files can reach the scope.
  set_granted_files_sink([scope](const std::vector<fs::path>& files) {
    for (const auto& file : files) scope->allow_file(file);
  });
  // The user's own grants of earlier runs (a dropped local subscription must
  // stay refreshable after a restart).
  restore_granted_files(app.paths().data_dir / "granted_files.json");
  return {};
}

bool FsPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (kNotImplemented.contains(call.command)) {
    call.respond(Errf("command plugin:fs|{} not implemented", call.command));
    return true;
  }
  if (!kImplemented.contains(call.command)) return false;
  // The command and arguments are copied because `call` is only borrowed; the plugin and `app` are
  // captured by address and must outlive the task.
  respond_in_background(call, [this, &app, command = call.command, args = call.args] { return run(app, command, args); });
  return true;
}

}  // namespace varnox::platform
