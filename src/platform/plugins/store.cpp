#include "platform/plugins/store.hpp"

#include <sys/stat.h>

#include <map>
#include <system_error>

#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/plugins/atomic_file.hpp"
#include "platform/startup_notices.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "varnox::platform::store";

std::mutex g_registry_mutex;
std::map<std::string, std::shared_ptr<Store>> g_registry;

fs::path normalised(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Moves an unparsable file aside under a dated name so that the next save
// cannot overwrite what the user may still want to recover. The user hears
// of it once, in the window.
std::string move_aside(const fs::path& path, const std::string& reason) {
  const fs::path aside = corrupt_copy_path(path);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return fmt::format("it could not be moved aside ({}) and is left untouched", ec.message());
  record_startup_notice({StartupNotice::Kind::StoreReset, path.string(), aside.string(), reason});
  return fmt::format("it was moved aside to {}", aside.string());
}

// Reads the file's object. A missing file reads as empty; an unreadable or
// unparsable one is an error (the latter after moving the file aside).
Result<nlohmann::json> read_store_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return Errf("cannot access store file {}: {}", path.string(), ec.message());
    return nlohmann::json::object();
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return tl::unexpected(bytes.error());
  auto parsed = parse_json_bounded(*bytes);
  if (parsed.is_discarded() || !parsed.is_object()) {
    const std::string reason = json_depth_within(*bytes)
                                   ? std::string("not a JSON object")
                                   : fmt::format("nested deeper than {} levels", kMaxJsonDepth);
    const std::string fate = move_aside(path, reason);
    const std::string message = fmt::format("store file {} is {}; {}", path.string(), reason, fate);
    log::error(kTarget, "{}", message);
    return Err(message);
  }
  return parsed;
}

}  // namespace

Store::Store(fs::path path) : path_(std::move(path)) {}

Result<std::shared_ptr<Store>> Store::open(const fs::path& path) {
  const fs::path key = normalised(path);
  // The registry lock is held across the first read so that two openers of
  // one file can never end up with two instances.
  std::lock_guard lock(g_registry_mutex);
  if (auto it = g_registry.find(key.string()); it != g_registry.end()) return it->second;
  auto data = read_store_file(key);
  if (!data) return tl::unexpected(data.error());
  // A file an earlier version left readable by others (the settings hold the
  // control-API secret) is made the user's alone now, not at the next save,
  // which may never come.
  if (struct stat st {}; ::stat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(key.c_str(), st.st_mode & 0700);
  auto store = std::make_shared<Store>(key);
  store->data_ = std::move(*data);
  g_registry.emplace(key.string(), store);
  return store;
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
  ++version_;
}

bool Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const bool existed = data_.erase(key) > 0;
  ++version_;
  return existed;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

nlohmann::json Store::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::json::object();
  ++version_;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

VoidResult Store::save() {
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2);
    version = version_;
  }
  // Concurrent saves: a snapshot older than one already written is dropped,
  // so an older state can never replace a newer one on disk.
  std::lock_guard save_lock(save_mutex_);
  if (version < saved_version_) return {};
  // The settings hold the control-API secret: the file is the user's alone,
  // also when an earlier version left it readable by others.
  auto written = write_file_atomically(path_, text, 0600);
  if (written) saved_version_ = version;
  return written;
}

VoidResult Store::reload() {
  auto data = read_store_file(path_);
  if (!data) return tl::unexpected(data.error());
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  ++version_;
  return {};
}

}  // namespace varnox::platform
