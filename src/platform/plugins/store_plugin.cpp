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

bool mutates(const std::string& command) {
  return command == "set" || command == "delete" || command == "clear" || command == "reset";
}

}  // namespace

Result<fs::path> StorePlugin::resolve(const AppHandle& app, const std::string& path) {
  const fs::path given(path);
  if (path.empty() || given.is_absolute()) return Errf("store path `{}` must be relative to the data directory", path);
  for (const auto& part : given) {
    if (part == "..") return Errf("store path `{}` must not leave the data directory", path);
  }
  if (app.paths().data_dir.empty()) return Err("the application data directory is unknown");
  return (app.paths().data_dir / given).lexically_normal();
}

Result<json> StorePlugin::load(AppHandle& app, const PluginCall& call) {
  auto path = required_arg<std::string>(kPlugin, call, "path");
  if (!path) return tl::unexpected(path.error());
  auto file = resolve(app, *path);
  if (!file) return tl::unexpected(file.error());
  auto store = Store::open(*file);
  if (!store) return tl::unexpected(store.error());

  auto resource = std::make_shared<Resource>();
  resource->store = *store;
  if (call.args.contains("options") && call.args["options"].is_object()) {
    const json& options = call.args["options"];
    if (options.contains("defaults") && options["defaults"].is_object()) resource->defaults = options["defaults"];
    if (options.contains("autoSave")) resource->auto_save = !options["autoSave"].is_boolean() || options["autoSave"].get<bool>();
    // Defaults fill keys the file does not have; they are written only by a save.
    for (auto it = resource->defaults.begin(); it != resource->defaults.end(); ++it) {
      if (!resource->store->has(it.key())) resource->store->set(it.key(), it.value());
    }
  }
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

Result<std::shared_ptr<StorePlugin::Resource>> StorePlugin::resource_of(AppHandle& app, const PluginCall& call) {
  auto rid = optional_arg<std::uint32_t>(kPlugin, call, "rid");
  if (!rid) return tl::unexpected(rid.error());
  if (*rid) {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(**rid);
    if (it == resources_.end()) return Errf("store resource {} is not open", **rid);
    return it->second;
  }
  // Addressed by path: the store must have been opened already.
  auto path = required_arg<std::string>(kPlugin, call, "path");
  if (!path) return Errf("invalid args for command `plugin:store|{}`: give `rid` or `path`", call.command);
  auto file = resolve(app, *path);
  if (!file) return tl::unexpected(file.error());
  std::lock_guard lock(mutex_);
  for (const auto& [id, resource] : resources_) {
    if (resource->store->path() == *file) return resource;
  }
  return Errf("store {} is not loaded", *path);
}

void StorePlugin::schedule_auto_save(const std::shared_ptr<Resource>& resource) {
  // A short debounce so a burst of writes costs one save.
  Runtime::get().spawn([](std::shared_ptr<Resource> r) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(100));
    co_await Runtime::get().run_blocking([r] {
      if (auto saved = r->store->save(); !saved) log::error(kTarget, "auto-save failed: {}", saved.error());
    });
  }(resource));
}

bool StorePlugin::invoke(AppHandle& app, PluginCall& call) {
  static const std::set<std::string> kCommands = {"load",  "get_store", "set",    "get",    "has",
                                                  "delete", "clear",    "reset",  "keys",   "values",
                                                  "entries", "length",  "reload", "save",   "close"};
  const std::string& command = call.command;
  if (!kCommands.contains(command)) return false;

  if (command == "load") {
    respond_in_background(call, [this, &app, args = call.args, cmd = command]() {
      PluginCall copy{cmd, args, {}, {}};
      return load(app, copy);
    });
    return true;
  }
  if (command == "get_store") {
    auto path = required_arg<std::string>(kPlugin, call, "path");
    if (!path) return call.respond(tl::unexpected(path.error())), true;
    auto found = resource_of(app, PluginCall{command, json{{"path", *path}}, {}, {}});
    if (!found) return call.respond(json(nullptr)), true;
    std::lock_guard lock(mutex_);
    for (const auto& [id, resource] : resources_) {
      if (resource == *found) return call.respond(json(id)), true;
    }
    return call.respond(json(nullptr)), true;
  }
  if (command == "close") {
    auto rid = required_arg<std::uint32_t>(kPlugin, call, "rid");
    if (!rid) return call.respond(tl::unexpected(rid.error())), true;
    std::lock_guard lock(mutex_);
    resources_.erase(*rid);
    return call.respond(json(nullptr)), true;
  }

  auto resource = resource_of(app, call);
  if (!resource) return call.respond(tl::unexpected(resource.error())), true;
  Store& store = *(*resource)->store;

  if (command == "save" || command == "reload") {
    std::shared_ptr<Store> held = (*resource)->store;
    const bool save = command == "save";
    respond_in_background(call, [held, save]() -> Result<json> {
      auto done = save ? held->save() : held->reload();
      if (!done) return tl::unexpected(done.error());
      return json(nullptr);
    });
    return true;
  }

  Result<json> answer = json(nullptr);
  if (command == "set") {
    auto key = required_arg<std::string>(kPlugin, call, "key");
    if (!key) return call.respond(tl::unexpected(key.error())), true;
    store.set(*key, call.args.value("value", json(nullptr)));
  } else if (command == "get") {
    auto key = required_arg<std::string>(kPlugin, call, "key");
    if (!key) return call.respond(tl::unexpected(key.error())), true;
    auto value = store.get(*key);
    // [value, exists] so that a stored null differs from a missing key.
    answer = value ? json::array({*value, true}) : json::array({nullptr, false});
  } else if (command == "has") {
    auto key = required_arg<std::string>(kPlugin, call, "key");
    if (!key) return call.respond(tl::unexpected(key.error())), true;
    answer = store.has(*key);
  } else if (command == "delete") {
    auto key = required_arg<std::string>(kPlugin, call, "key");
    if (!key) return call.respond(tl::unexpected(key.error())), true;
    answer = store.remove(*key);
  } else if (command == "clear") {
    store.clear();
  } else if (command == "reset") {
    store.clear();
    const json& defaults = (*resource)->defaults;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) store.set(it.key(), it.value());
  } else if (command == "keys") {
    answer = store.keys();
  } else if (command == "values" || command == "entries") {
    const json all = store.entries();
    json out = json::array();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (command == "values") out.push_back(it.value());
      else out.push_back(json::array({it.key(), it.value()}));
    }
    answer = std::move(out);
  } else if (command == "length") {
    answer = store.length();
  }
  if (answer && mutates(command) && (*resource)->auto_save) schedule_auto_save(*resource);
  call.respond(std::move(answer));
  return true;
}

}  // namespace varnox::platform
