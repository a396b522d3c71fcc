#pragma once
#include <vector>

#include "platform/application.hpp"
#include "platform/plugins/sql.hpp"

namespace varnox::app {
// Registers the framework's services in their initialisation order.
void register_plugins(platform::Application& application, std::vector<platform::Migration> migrations);
}  // namespace varnox::app
