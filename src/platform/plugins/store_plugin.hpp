#pragma once
// Pages' access to the key-value store files: "plugin:store|<command>". A
// page names a store by its path, relative to the application data
// directory; every window that loads the same path shares the one in-process
// Store, which the backend reaches through Store::open.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/plugin.hpp"
#include "platform/plugins/store.hpp"

namespace varnox::platform {

class StorePlugin : public Plugin {
 public:
  std::string_view name() const override { return "store"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

  // The store file for a page-given path: relative, below the data directory.
  static Result<std::filesystem::path> resolve(const AppHandle& app, const std::string& path);

 private:
  struct Loaded {
    std::shared_ptr<Store> store;
    nlohmann::json defaults = nlohmann::json::object();
    std::optional<std::chrono::milliseconds> auto_save;  // debounce, when on
  };

  Result<nlohmann::json> load(const AppHandle& app, const nlohmann::json& args);
  Result<std::shared_ptr<Loaded>> loaded(const AppHandle& app, const PluginCall& call);
  static void schedule_auto_save(std::shared_ptr<Loaded> loaded);

  std::mutex mutex_;  // guards loaded_
  std::map<std::filesystem::path, std::shared_ptr<Loaded>> loaded_;
};

}  // namespace varnox::platform
