/*
 * Keeps shared objects under numeric ids and lets a page drop one by its id. Setup creates the
 * table early, and later calls reach the same one through resource_table.
 */
#include "platform/plugins/resources.hpp"

#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {

ResourceId ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const ResourceId rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(ResourceId rid) {
  std::lock_guard lock(mutex_);
  // Drops only the table's reference; a holder from get() keeps the object alive. A last reference
  // is destroyed under the lock, so its destructor must not call back into this table.
  return resources_.erase(rid) > 0;
}

ResourceTable& resource_table(AppHandle& app) {
  // Set up before any page can call; a backend user before that still gets one.
  static std::mutex creation;
  std::lock_guard lock(creation);
  // The lock makes check and creation one step, so two first callers share one table.
  if (!app.try_state<ResourceTable>()) app.manage(std::make_shared<ResourceTable>());
  return app.state<ResourceTable>();
}

VoidResult ResourcesPlugin::setup(AppHandle& app) {
  (void)resource_table(app);
  return {};
}

bool ResourcesPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command != "close") return false;
  auto rid = required_arg<ResourceId>("resources", call, "rid");
  if (!rid) return call.respond(tl::unexpected(rid.error())), true;
  if (!resource_table(app).close(*rid)) return call.respond(Errf("resource id {} is invalid", *rid)), true;
  call.respond(nullptr);
  return true;
}

}  // namespace varnox::platform
