/*
 * Wires the platform's services into the application, feeding them the allow lists, schemes and
 * identity held in the configuration. The startup notice observer and the second-instance handler
 * are set first, then the plugins are added one after another. The migrations pass through to the
 * SQL plugin, filed under the application's database URL.
 */
#include "app/plugins.hpp"

#include <map>

#include "app/db_migrations.hpp"
#include "app/deep_link.hpp"
#include "config/app_config.hpp"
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
#include "platform/log.hpp"
#include "platform/startup_notices.hpp"

namespace varnox::app {
namespace {

// Copies the views into strings the plugins can own; the array's length is deduced, so a
// configuration list can grow without a change here.
template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

// Must be a target that the application log keeps, or the notices below would be lost to the user.
constexpr std::string_view kSetupTarget = "quorlet_sing_box_lib::app::setup";

// The services that find a file they cannot read log under their own
// targets, which the application log leaves out; the user's log must say it.
void log_startup_notice(const platform::StartupNotice& notice) {
  using Kind = platform::StartupNotice::Kind;
  // The two reset cases name the copy that was set aside. An unreadable database stays where it
  // is, so its message has no copy to name.
  switch (notice.kind) {
    case Kind::StoreReset:
      log::warn(kSetupTarget, "[startup] {} could not be read ({}): moved aside to {}; starting from defaults",
                notice.file, notice.reason, notice.copy);
      break;
    case Kind::DatabaseReset:
      log::warn(kSetupTarget, "[startup] {} could not be read ({}): moved aside to {}; starting with a new database",
                notice.file, notice.reason, notice.copy);
      break;
    case Kind::DatabaseUnreadable:
      log::warn(kSetupTarget, "[startup] {} could not be opened ({}); it is left as it is", notice.file, notice.reason);
      break;
  }
}

// Returns a fresh vector on each call, so the application facts and the tray each get their own
// bytes.
std::vector<std::uint8_t> icon_png() {
  auto png = config::default_window_icon_png();
  return {png.begin(), png.end()};
}

}  // namespace

void register_plugins(platform::Application& application, std::vector<platform::Migration> migrations) {
  using namespace platform;
  // Set ahead of the plugins, so that a notice raised while the store or database service is being
  // set up already has an observer.
  set_startup_notice_observer(log_startup_notice);
  // Single instance: the application itself owns the D-Bus name; the
  // hand-over reaches on_second_instance.
  application.on_second_instance(on_second_instance);
  // extract_deep_link_data accepts only kDeepLinkScheme. A scheme added to this list alone gives
  // links that yield no payload.
  application.add_plugin(std::make_shared<DeepLinkPlugin>(strings(config::kDeepLinkSchemes)));
  application.add_plugin(std::make_shared<LogPlugin>("Varnox.log"));
  application.add_plugin(std::make_shared<ClipboardPlugin>());
  // File access from pages is bounded by these two lists; widening either one's reach changes what
  // a page can touch.
  application.add_plugin(std::make_shared<FsPlugin>(config::kFsAllow, config::kFsDeny));
  application.add_plugin(std::make_shared<StorePlugin>());
  // Pages only open addresses through the shell; the core is started by the
  // backend.
  application.add_plugin(std::make_shared<ShellPlugin>(config::kOpenerAllow));
  application.add_plugin(std::make_shared<OsPlugin>());
  // The scope is built from its own allow list, separate from the one for opened addresses.
  application.add_plugin(std::make_shared<HttpPlugin>(UrlScope(config::kHttpAllow)));
  std::map<std::string, std::vector<Migration>> by_database;
  // The key must be the URL under which the database is opened, since that is how the plugin is
  // told which migrations belong to it. The vector is moved from and must not be used after this.
  by_database.emplace(std::string(kDatabaseUrl), std::move(migrations));
  application.add_plugin(std::make_shared<SqlPlugin>(std::move(by_database), strings(config::kSqlPreload)));
  application.add_plugin(std::make_shared<ProcessPlugin>());
  // An autostarted instance starts silent.
  application.add_plugin(std::make_shared<AutostartPlugin>(Autostart(std::string(config::kIdentity.product_name), {"--silent"})));
  application.add_plugin(std::make_shared<DialogPlugin>());
  // Shares its allow list with the shell plugin above, so an edit to kOpenerAllow changes both
  // ways of opening an address.
  application.add_plugin(std::make_shared<OpenerPlugin>(config::kOpenerAllow));

  // The framework's own services the pages use.
  application.add_plugin(std::make_shared<WindowPlugin>());
  application.add_plugin(std::make_shared<WebviewPlugin>());
  // Name, version and identifier come from the same constants as build_app_context uses, which
  // keeps what pages are told in step with the application's own identity.
  application.add_plugin(std::make_shared<AppPlugin>(AppFacts{std::string(config::kIdentity.product_name),
                                                              std::string(config::kIdentity.version),
                                                              std::string(config::kIdentity.identifier), icon_png()}));
  application.add_plugin(std::make_shared<EventPlugin>());
  application.add_plugin(std::make_shared<ResourcesPlugin>());
  application.add_plugin(std::make_shared<TrayPlugin>(icon_png()));
  application.add_plugin(std::make_shared<PathPlugin>());
}

}  // namespace varnox::app
