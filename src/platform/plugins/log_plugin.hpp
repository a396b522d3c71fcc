#pragma once
// The logging service: configures the application log when the application
// is built, and lets pages write records ("plugin:log|log").
#include <filesystem>

#include "platform/plugin.hpp"

namespace varnox::platform {

class LogPlugin final : public Plugin {
 public:
  // `file_name` in the application log directory, e.g. "Varnox.log".
  explicit LogPlugin(std::string file_name) : file_name_(std::move(file_name)) {}
  std::string_view name() const override { return "log"; }
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;

 private:
  std::string file_name_;
};

}  // namespace varnox::platform
