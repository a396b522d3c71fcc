#pragma once
// "plugin:process|exit" and "plugin:process|restart", and the relaunch the
// backend's restart uses.
#include <functional>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

// The running executable and its arguments, as it was started.
std::vector<std::string> own_command_line();

// Starts `argv` (argv[0] an absolute path) as an independent process with the
// parent's environment, not waited for.
VoidResult spawn_detached(const std::vector<std::string>& argv);

class ProcessPlugin : public Plugin {
 public:
  // `relaunch` starts the new instance; by default the own command line.
  explicit ProcessPlugin(std::function<VoidResult()> relaunch = {});
  std::string_view name() const override { return "process"; }
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  std::function<VoidResult()> relaunch_;
};

}  // namespace varnox::platform
