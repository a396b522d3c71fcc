#pragma once
// Pages' access to the key-value store files: "plugin:store|<command>". A
// page names a store by a path relative to the application data directory
// and gets a resource id for it; every window that loads the same path shares
// the one in-process Store, which the backend reaches through Store::open.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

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
  struct Resource {
    std::shared_ptr<Store> store;
    nlohmann::json defaults = nlohmann::json::object();
    bool auto_save = false;
  };

  Result<nlohmann::json> load(AppHandle& app, const PluginCall& call);
  Result<std::shared_ptr<Resource>> resource_of(AppHandle& app, const PluginCall& call);
  void schedule_auto_save(const std::shared_ptr<Resource>& resource);

  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
};

}  // namespace varnox::platform
