#pragma once
// "plugin:updater|<command>" for pages: check, download, install and
// download_and_install, with the update kept in the application's resource
// table until the page drops it ("plugin:resources|close"). Download progress reaches the
// calling window on its channel, the event "varnox://channel/<id>".
#include <memory>
#include <mutex>
#include <vector>

#include "platform/plugin.hpp"
#include "platform/plugins/updater.hpp"

namespace varnox::platform {

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(Updater updater) : updater_(std::make_shared<Updater>(std::move(updater))) {}
  std::string_view name() const override { return "updater"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  // The table holds resources of every kind by number; an update is used
  // only when the number names one that this plugin put there.
  struct Known {
    std::mutex mutex;
    std::vector<std::weak_ptr<PendingUpdate>> updates;
    void add(const std::shared_ptr<PendingUpdate>& update);
    std::shared_ptr<PendingUpdate> find(const std::shared_ptr<PendingUpdate>& candidate);
  };
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

}  // namespace varnox::platform
