#pragma once
// Start with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) whose Exec line runs the
// executable with the launch arguments given at registration.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace varnox::platform {

class Autostart {
 public:
  // `executable` absent: launcher_path().
  Autostart(std::string app_name, std::vector<std::string> args, std::filesystem::path executable = {});

  // What starts this program again: the AppImage file when $APPIMAGE names
  // one (an absolute path to a regular file), else the running executable.
  static std::filesystem::path launcher_path();

  VoidResult enable() const;   // writes the entry (atomically)
  VoidResult disable() const;  // removes it; no entry is not an error
  Result<bool> is_enabled() const;

  Result<std::filesystem::path> entry_path() const;
  std::string entry_text() const;  // the file's contents

 private:
  std::string app_name_;
  std::vector<std::string> args_;
  std::filesystem::path executable_;
};

// Quotes one argument for a desktop entry's Exec key.
std::string desktop_exec_quote(const std::string& argument);

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(Autostart autostart) : autostart_(std::move(autostart)) {}
  std::string_view name() const override { return "autostart"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
  const Autostart& autostart() const noexcept { return autostart_; }

 private:
  Autostart autostart_;
};

}  // namespace varnox::platform
