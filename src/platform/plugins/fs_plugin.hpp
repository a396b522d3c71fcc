#pragma once
// "plugin:fs|<command>": file access for pages inside the FsScope. A relative
// path is taken inside options.baseDir ("AppConfig", "AppData",
// "AppLocalData", "AppCache", "AppLog", "Resource", "Temp", "Home"); the
// resulting absolute path must pass the scope. Binary data travels as base64.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/plugin.hpp"
#include "platform/plugins/fs_scope.hpp"

namespace varnox::platform {

// The directory a page names by its base-directory name.
Result<std::filesystem::path> base_directory(const AppPaths& paths, std::string_view name);

class FsPlugin : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<FsScope> scope) : scope_(std::move(scope)) {}
  // The scope is built from these patterns at setup, once the application's
  // directories are known; it becomes managed state, and files the user hands
  // to a page (dropped on a window, chosen in a dialog), now or in an earlier
  // run, join it.
  FsPlugin(std::span<const std::string_view> allow, std::span<const std::string_view> deny);

  std::string_view name() const override { return "fs"; }
  VoidResult setup(AppHandle& app) override;
  bool invoke(AppHandle& app, PluginCall& call) override;

  // Files dropped on a window become readable through the scope.
  FsScope& scope() noexcept { return *scope_; }

  // The scoped absolute path for a page's `path` and base-directory name.
  Result<std::filesystem::path> scoped_path(const AppHandle& app, const std::string& path,
                                            const std::string& base_dir) const;

 private:
  Result<nlohmann::json> run(const AppHandle& app, const std::string& command, const nlohmann::json& args) const;
  std::shared_ptr<FsScope> scope_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

}  // namespace varnox::platform
