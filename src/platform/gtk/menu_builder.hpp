#pragma once
// GTK menus from a page's MenuSpec (ui/src/platform/menu.ts):
// {items: [{kind: "item"|"check"|"submenu"|"separator", id, text, enabled,
// checked, items}]}. Activating an item calls back with its id.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace varnox::platform {

using MenuActivate = std::function<void(const std::string& id)>;

// A new GtkMenu (with a reference the caller owns, sunk), or why the menu
// description is not a menu.
Result<GtkWidget*> build_menu(const nlohmann::json& spec, MenuActivate on_activate);

}  // namespace varnox::platform
