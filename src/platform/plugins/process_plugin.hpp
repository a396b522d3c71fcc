#pragma once
// "plugin:process|exit" and "plugin:process|restart", and the relaunch the
// backend's restart uses.
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

// The running executable and its arguments, as it was started. The
// executable is $APPIMAGE when set: an AppImage runs from a mount that ends
// with the process, and its own file is what an update replaces.
std::vector<std::string> own_command_line();

// Starts `argv` (argv[0] an absolute path) as an independent process with the
// parent's environment, not waited for.
VoidResult spawn_detached(const std::vector<std::string>& argv);

class ProcessPlugin : public Plugin {
 public:
  // `relaunch_command` is what "restart" starts again: by default the own
  // command line as it is when the plugin is made, at start-up. It is taken
  // then because an update replaces the executable before the restart, after
  // which /proc/self/exe names a deleted file.
  explicit ProcessPlugin(std::vector<std::string> relaunch_command = own_command_line());
  std::string_view name() const override { return "process"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
  // A restart's new instance starts here, once the application has left its
  // loop and given up its single-instance name; started earlier, it would
  // find this instance still holding the name and only hand it its command
  // line.
  void on_exit(AppHandle& app) override;

 private:
  std::vector<std::string> relaunch_command_;
  bool relaunch_pending_ = false;
};

}  // namespace varnox::platform
