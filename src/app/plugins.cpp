#include "app/plugins.hpp"

#include <map>

#include "app/db_migrations.hpp"
#include "app/deep_link.hpp"
#include "config/app_config.hpp"
#include "platform/granted_files.hpp"
#include "platform/plugins/app_plugin.hpp"
#include "platform/plugins/autostart.hpp"
#include "platform/plugins/clipboard_plugin.hpp"
#include "platform/plugins/deep_link_plugin.hpp"
#include "platform/plugins/dialog_plugin.hpp"
#include "platform/plugins/event_plugin.hpp"
#include "platform/plugins/fs_plugin.hpp"
#include "platform/plugins/http_plugin.hpp"
#include "platform/plugins/log_plugin.hpp"
#include "platform/plugins/opener_plugin.hpp"
#include "platform/plugins/os_info.hpp"
#include "platform/plugins/path_plugin.hpp"
#include "platform/plugins/process_plugin.hpp"
#include "platform/plugins/resources.hpp"
#include "platform/plugins/shell_plugin.hpp"
#include "platform/plugins/store_plugin.hpp"
#include "platform/plugins/tray_plugin.hpp"
#include "platform/plugins/webview_plugin.hpp"
#include "platform/plugins/window_plugin.hpp"

namespace varnox::app {
namespace {

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

std::vector<std::uint8_t> icon_png() {
  auto png = config::default_window_icon_png();
  return {png.begin(), png.end()};
}

}  // namespace

void register_plugins(platform::Application& application, std::vector<platform::Migration> migrations) {
  using namespace platform;
  AppHandle& handle = application.handle();
  // 1. Single instance: the application itself owns the D-Bus name; the
  // hand-over reaches on_second_instance.
  application.on_second_instance(on_second_instance);
  // 2. Deep links.
  application.add_plugin(std::make_shared<DeepLinkPlugin>(strings(config::kDeepLinkSchemes)));
  // 3. Logging.
  application.add_plugin(std::make_shared<LogPlugin>("Varnox.log"));
  // 4. Clipboard.
  application.add_plugin(std::make_shared<ClipboardPlugin>());
  // 5. File system: files the user hands to a page (dropped on a window,
  // chosen in a dialog) join its scope.
  auto scope = std::make_shared<FsScope>(handle.paths(), config::kFsAllow, config::kFsDeny);
  handle.manage<FsScope>(scope);
  set_granted_files_sink([scope](const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) scope->allow_file(file);
  });
  // The user's own grants of earlier runs (a dropped local subscription must
  // stay refreshable after a restart).
  restore_granted_files(handle.paths().data_dir / "granted_files.json");
  application.add_plugin(std::make_shared<FsPlugin>(scope));
  // 6. Store.
  application.add_plugin(std::make_shared<StorePlugin>());
  // 7. Shell (pages only open addresses; the core is started by the backend).
  application.add_plugin(std::make_shared<ShellPlugin>(config::kOpenerAllow));
  // 8. OS information.
  application.add_plugin(std::make_shared<OsPlugin>());
  // 9. HTTP for the page.
  application.add_plugin(std::make_shared<HttpPlugin>(UrlScope(config::kHttpAllow)));
  // 10. SQL with the migration list.
  std::map<std::string, std::vector<Migration>> by_database;
  by_database.emplace(std::string(kDatabaseUrl), std::move(migrations));
  application.add_plugin(std::make_shared<SqlPlugin>(std::move(by_database), strings(config::kSqlPreload)));
  // 11. Process exit and restart.
  application.add_plugin(std::make_shared<ProcessPlugin>());
  // 12. Autostart with the silent flag.
  application.add_plugin(std::make_shared<AutostartPlugin>(Autostart(std::string(config::kIdentity.product_name), {"--silent"})));
  // 13. Dialogs.
  application.add_plugin(std::make_shared<DialogPlugin>());
  // 14. Opener.
  application.add_plugin(std::make_shared<OpenerPlugin>(config::kOpenerAllow));

  // The framework's own services the pages use.
  application.add_plugin(std::make_shared<WindowPlugin>());
  application.add_plugin(std::make_shared<WebviewPlugin>());
  application.add_plugin(std::make_shared<AppPlugin>(AppFacts{std::string(config::kIdentity.product_name),
                                                              std::string(config::kIdentity.version),
                                                              std::string(config::kIdentity.identifier), icon_png()}));
  application.add_plugin(std::make_shared<EventPlugin>());
  application.add_plugin(std::make_shared<ResourcesPlugin>());
  application.add_plugin(std::make_shared<TrayPlugin>(icon_png()));
  application.add_plugin(std::make_shared<PathPlugin>());
}

}  // namespace varnox::app
