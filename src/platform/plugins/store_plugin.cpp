/*
 * Answers the page's commands on key-value store files below the data directory. A page first
 * sends load, which opens the shared Store and records it with its options in loaded_ under the
 * resolved path; the other commands find that record by resolving the same path again. Loading,
 * saving and reloading touch the disk and answer from a background task, while the rest work on
 * memory and answer at once. A change to a store with auto-save also starts a timer that writes it
 * later.
 */
#include "platform/plugins/store_plugin.hpp"

#include <set>

#include "platform/log.hpp"
#include "platform/plugins/plugin_args.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "varnox::platform::store";
constexpr std::string_view kPlugin = "store";
constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};

const std::set<std::string, std::less<>> kCommands = {"load",   "get_store", "set",     "get",    "has",
                                                      "delete", "clear",     "reset",   "keys",   "values",
                                                      "entries", "length",   "reload",  "save"};

// Decides which commands start an auto-save. Reload is left out because its data has just come
// from the disk.
bool mutates(std::string_view command) {
  return command == "set" || command == "delete" || command == "clear" || command == "reset";
}

}  // namespace

// The check is on the text of the path alone, so "a/../b.json" is refused although it would stay
// inside. Normalising makes "./b.json" and "b.json" one key in loaded_.
Result<fs::path> StorePlugin::resolve(const AppHandle& app, const std::string& path) {
  const fs::path given(path);
  if (path.empty() || given.is_absolute()) return Errf("store path `{}` must be relative to the data directory", path);
  for (const auto& part : given) {
    if (part == "..") return Errf("store path `{}` must not leave the data directory", path);
  }
  if (app.paths().data_dir.empty()) return Err("the application data directory is unknown");
  return (app.paths().data_dir / given).lexically_normal();
}

Result<json> StorePlugin::load(const AppHandle& app, const json& args) {
  const PluginCall view{"load", args, {}, {}};
  auto path = required_arg<std::string>(kPlugin, view, "path");
  if (!path) return tl::unexpected(path.error());
  auto file = resolve(app, *path);
  if (!file) return tl::unexpected(file.error());
  auto store = Store::open(*file);
  if (!store) return tl::unexpected(store.error());

  auto entry = std::make_shared<Loaded>();
  entry->store = *store;
  const json options = args.is_object() ? args.value("options", json::object()) : json::object();
  if (options.is_object()) {
    if (auto d = options.find("defaults"); d != options.end() && d->is_object()) entry->defaults = *d;
    if (auto a = options.find("autoSave"); a != options.end()) {
      // A number is a delay in milliseconds, and 0 still turns auto-save on. True means 100 ms;
      // false or no option leaves auto_save empty, so only an explicit save writes.
      if (a->is_number()) entry->auto_save = std::chrono::milliseconds(a->get<std::int64_t>());
      else if (a->is_boolean() && a->get<bool>()) entry->auto_save = kDefaultAutoSaveDelay;
    }
  }
  // Defaults fill only keys the file lacks; they reach the disk with the next save.
  for (auto& [key, value] : entry->defaults.items()) {
    // This also runs when the file is already loaded: a second page's defaults fill missing keys,
    // though reset keeps using the first page's.
    if (!entry->store->has(key)) entry->store->set(key, value);
  }
  // Taken only after the file has been read, so commands on other stores need not wait for the
  // disk.
  std::lock_guard lock(mutex_);
  // The first page to load a file fixes its options; later loads share them.
  loaded_.try_emplace(*file, std::move(entry));
  return nullptr;
}

Result<std::shared_ptr<StorePlugin::Loaded>> StorePlugin::loaded(const AppHandle& app, const PluginCall& call) {
  auto path = required_arg<std::string>(kPlugin, call, "path");
  if (!path) return tl::unexpected(path.error());
  auto file = resolve(app, *path);
  if (!file) return tl::unexpected(file.error());
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(*file);
  if (it == loaded_.end()) return Errf("store {} is not loaded", *path);
  return it->second;
}

// Each change starts its own timer and none is cancelled: three sets within the delay give three
// saves, each writing the state at its own time. The handler holds the timer, since destroying it
// would cancel the wait.
void StorePlugin::schedule_auto_save(std::shared_ptr<Loaded> entry) {
  auto timer = std::make_shared<asio::steady_timer>(Runtime::get().io(), *entry->auto_save);
  timer->async_wait([timer, entry](const asio::error_code& ec) {
    if (ec) return;
    run_in_background([entry] {
      if (auto saved = entry->store->save(); !saved) log::error(kTarget, "auto-save failed: {}", saved.error());
    });
  });
}

bool StorePlugin::invoke(AppHandle& app, PluginCall& call) {
  const std::string& command = call.command;
  if (!kCommands.contains(command)) return false;

  // Handled before the lookup below, which fails for a store not yet loaded. The arguments are
  // copied because the task may outlive the call.
  if (command == "load") {
    respond_in_background(call, [this, &app, args = call.args] { return load(app, args); });
    return true;
  }
  auto entry = loaded(app, call);
  if (command == "get_store") {
    call.respond(entry ? json(call.args.value("path", "")) : json(nullptr));
    return true;
  }
  if (!entry) {
    call.respond(tl::unexpected(entry.error()));
    return true;
  }
  Store& store = *(*entry)->store;

  if (command == "save" || command == "reload") {
    respond_in_background(call, [held = (*entry)->store, save = command == "save"]() -> Result<json> {
      auto done = save ? held->save() : held->reload();
      if (!done) return tl::unexpected(done.error());
      return nullptr;
    });
    return true;
  }

  Result<json> answer = nullptr;
  const bool keyed = command == "set" || command == "get" || command == "has" || command == "delete";
  // Commands without a key get an empty placeholder, so one check covers a missing key.
  auto key = keyed ? required_arg<std::string>(kPlugin, call, "key") : Result<std::string>(std::string());
  if (!key) {
    answer = tl::unexpected(key.error());
  } else if (command == "set") {
    store.set(*key, call.args.value("value", json(nullptr)));
  } else if (command == "get") {
    auto value = store.get(*key);
    // `exists` tells a stored null from a missing key.
    answer = json{{"exists", value.has_value()}, {"value", value ? *value : json(nullptr)}};
  } else if (command == "has") {
    answer = store.has(*key);
  } else if (command == "delete") {
    answer = store.remove(*key);
  } else if (command == "clear") {
    store.clear();
  } else if (command == "reset") {
    // With defaults {a:1}, a store {a:5, b:2} becomes {a:1}.
    store.clear();
    for (auto& [k, v] : (*entry)->defaults.items()) store.set(k, v);
  } else if (command == "keys") {
    answer = store.keys();
  } else if (command == "entries") {
    answer = store.entries();
  } else if (command == "values") {
    const json all = store.entries();
    json out = json::array();
    for (const auto& value : all) out.push_back(value);
    answer = std::move(out);
  } else if (command == "length") {
    answer = store.length();
  }
  // A delete that found no key still schedules a save. The page's answer doesn't wait for the
  // write, so a failed auto-save is only logged.
  if (answer && mutates(command) && (*entry)->auto_save) schedule_auto_save(*entry);
  call.respond(std::move(answer));
  return true;
}

}  // namespace varnox::platform
