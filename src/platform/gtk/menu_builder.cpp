/*
 * Turns a JSON menu description into a tree of GTK widgets whose leaf items call back with their
 * id. build_menu makes the root and hands it to fill, which validates and appends item by item and
 * calls itself for submenus. The items share one callback through a shared_ptr, so it lives as
 * long as the last item. The first invalid item abandons the whole menu.
 */
#include "platform/gtk/menu_builder.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace varnox::platform {
namespace {

using Json = nlohmann::json;

struct ItemData {
  std::string id;
  std::shared_ptr<MenuActivate> on_activate;
};

void on_item_activate(GtkMenuItem*, gpointer user_data) noexcept {
  // The emptiness test matters because calling an empty std::function throws, and an exception
  // leaving this noexcept handler ends the process. The callback must not throw for the same
  // reason.
  auto* data = static_cast<ItemData*>(user_data);
  // A check item's toggle has already happened: the page rebuilds its menu
  // from its own state on every change, so nothing is kept here.
  if (*data->on_activate) (*data->on_activate)(data->id);
}

void free_item(gpointer data, GClosure*) noexcept { delete static_cast<ItemData*>(data); }

std::string text_of(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

VoidResult fill(GtkMenuShell* shell, const Json& items, const std::shared_ptr<MenuActivate>& on_activate, int depth) {
  // The root is depth 0, so 16 nested levels are filled and the 17th is refused, which bounds the
  // recursion.
  if (depth > 16) return Err("invalid menu: submenus nested too deeply");
  if (!items.is_array()) return Err("invalid menu: `items` must be an array");
  for (const auto& item : items) {
    if (!item.is_object()) return Err("invalid menu: an item must be an object");
    const std::string kind = text_of(item, "kind");
    if (kind == "separator") {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    if (kind != "item" && kind != "check" && kind != "submenu")
      return Errf("invalid menu: unknown item kind `{}`", kind);
    const std::string id = text_of(item, "id");
    if (id.empty()) return Errf("invalid menu: a `{}` item needs a text id", kind);
    const std::string text = text_of(item, "text");
    GtkWidget* widget = nullptr;
    if (kind == "check") {
      widget = gtk_check_menu_item_new_with_label(text.c_str());
      // Set before the handler is connected, so building never "activates".
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.value("checked", false) ? TRUE : FALSE);
    } else {
      widget = gtk_menu_item_new_with_label(text.c_str());
    }
    gtk_widget_set_sensitive(widget, item.value("enabled", true) ? TRUE : FALSE);
    gtk_widget_set_name(widget, id.c_str());
    if (kind == "submenu") {
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      if (auto filled = fill(GTK_MENU_SHELL(submenu), item.value("items", Json::array()), on_activate, depth + 1);
          !filled) {
        // The item has no parent yet and its reference is still floating, so it is sunk before
        // being dropped; the submenu was attached before filling and goes with it.
        g_object_ref_sink(widget);
        g_object_unref(widget);
        return filled;
      }
    } else {
      // The signal closure owns the ItemData and frees it through free_item when the handler goes
      // away with its widget.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemData{id, on_activate}, free_item,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(shell, widget);
  }
  return {};
}

}  // namespace

Result<GtkWidget*> build_menu(const Json& spec, MenuActivate on_activate) {
  if (!spec.is_object()) return Err("invalid menu: expected an object {items}");
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  auto shared = std::make_shared<MenuActivate>(std::move(on_activate));
  if (auto filled = fill(GTK_MENU_SHELL(menu), spec.value("items", Json::array()), shared, 0); !filled) {
    g_object_unref(menu);
    return tl::unexpected(filled.error());
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace varnox::platform
