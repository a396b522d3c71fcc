#pragma once
// Objects a page refers to by number (a pending update, an image): the
// resource table, managed state of the application, and
// "plugin:resources|close" {rid}, which drops one.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/plugin.hpp"

namespace varnox::platform {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<void> resource);
  // The resource of `rid` as T, null when absent. The caller must know T.
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Removes it; false when there was none.
  bool close(ResourceId rid);

 private:
  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<void>> resources_;
  ResourceId next_ = 1;
};

// The application's table, created on first use.
ResourceTable& resource_table(AppHandle& app);

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;
};

}  // namespace varnox::platform
