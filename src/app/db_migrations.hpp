#pragma once
// The application database: its URL and the migration list handed to the SQL
// plugin at registration.
#include <string_view>
#include <vector>

#include "platform/plugins/sql.hpp"

namespace varnox::app {

inline constexpr std::string_view kDatabaseUrl = "sqlite:data.db";

// The script of migration 1 (tables `subscriptions` and `subscription_configs`).
extern const std::string_view kCreateInitialTablesSql;

// Exactly one migration: version 1, "create_initial_tables", kind up.
std::vector<platform::Migration> db_migrations();

}  // namespace varnox::app
