#include "app/plugins.hpp"

#include <map>

#include "app/db_migrations.hpp"
#include "platform/plugins/log_plugin.hpp"
#include "platform/plugins/store_plugin.hpp"

namespace varnox::app {

void register_plugins(platform::Application& application, std::vector<platform::Migration> migrations) {
  application.add_plugin(std::make_shared<platform::LogPlugin>("Varnox.log"));
  application.add_plugin(std::make_shared<platform::StorePlugin>());
  std::map<std::string, std::vector<platform::Migration>> by_database;
  by_database.emplace(std::string(kDatabaseUrl), std::move(migrations));
  application.add_plugin(std::make_shared<platform::SqlPlugin>(std::move(by_database),
                                                               std::vector<std::string>{std::string(kDatabaseUrl)}));
}

}  // namespace varnox::app
