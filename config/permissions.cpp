/*
 * Decides whether a window may call a command. Two exact string matches settle it: the window
 * label must be among kGrantedWindows, and the command must stand in the table below. The table is
 * shared by every granted window, so there are no grants for a single window and no wildcards.
 * check_command turns the yes or no of command_permitted into a result with an error text, while
 * permitted_commands hands out the table itself, so the list shown and the list enforced are the
 * same one.
 */
#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "app_config.hpp"

namespace varnox::config {
namespace {

// The grant, service by service. "app|framework_version" is the query of the
// framework's own version.
constexpr std::string_view kCommands[] = {
    // app (9)
    "plugin:app|bundle_type", "plugin:app|default_window_icon", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
    "plugin:app|version", "plugin:app|framework_version",
    // autostart (3)
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    // clipboard-manager (1)
    "plugin:clipboard-manager|write_text",
    // deep-link (1)
    "plugin:deep-link|get_current",
    // dialog (3)
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // fs (16)
    "plugin:fs|copy_file", "plugin:fs|create", "plugin:fs|exists", "plugin:fs|ftruncate", "plugin:fs|mkdir",
    "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next", "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|truncate",
    "plugin:fs|write", "plugin:fs|write_file", "plugin:fs|write_text_file",
    // http (5)
    "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // opener (3)
    "plugin:opener|open_path", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // os (7)
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // process (2)
    "plugin:process|exit", "plugin:process|restart",
    // resources (1)
    "plugin:resources|close",
    // shell (5)
    "plugin:shell|execute", "plugin:shell|kill", "plugin:shell|open", "plugin:shell|spawn", "plugin:shell|stdin_write",
    // sql (4)
    "plugin:sql|close", "plugin:sql|execute", "plugin:sql|load", "plugin:sql|select",
    // store (14)
    "plugin:store|clear", "plugin:store|delete", "plugin:store|entries", "plugin:store|get", "plugin:store|get_store",
    "plugin:store|has", "plugin:store|keys", "plugin:store|length", "plugin:store|load", "plugin:store|reload",
    "plugin:store|reset", "plugin:store|save", "plugin:store|set", "plugin:store|values",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window-state (3): granted, but no service answers them
    "plugin:window-state|filename", "plugin:window-state|restore_state", "plugin:window-state|save_window_state",
    // window (36)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
    "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|destroy",
    "plugin:window|get_all_windows", "plugin:window|hide", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|minimize",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|set_focus", "plugin:window|set_theme", "plugin:window|show", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title",
};

// Hashed form of kCommands, so that a lookup does not walk the whole table. The elements are views
// of string literals, which live as long as the program; the set therefore copies no text and its
// keys cannot dangle. A new table entry needs no change here. An entry listed twice would collapse
// into one in the set but still appear twice in permitted_commands().
const std::unordered_set<std::string_view>& command_set() {
  // Built on the first call. The language runs this initialisation once even when several threads
  // arrive together, and later calls only read the set, so no lock is needed.
  static const std::unordered_set<std::string_view> set(std::begin(kCommands), std::end(kCommands));
  return set;
}

}  // namespace

// The span points straight at the static array, so it stays valid for the whole run and keeps the
// table's order, which the set does not. It takes no window label: a decision about one window has
// to come from command_permitted or check_command.
std::span<const std::string_view> permitted_commands() { return kCommands; }

bool command_permitted(std::string_view label, std::string_view command) {
  // The label is tested first, so a window outside the list gets false whatever it asks for, and
  // the command set is not consulted.
  if (std::find(kGrantedWindows.begin(), kGrantedWindows.end(), label) == kGrantedWindows.end()) return false;
  // The whole name must match, case included: "plugin:fs|mkdir" is found, while
  // "plugin:fs|mkdir_all" and plain "mkdir" are not. An empty command is refused as well, since
  // the table holds no empty entry.
  return command_set().contains(command);
}

// An empty result means the command is allowed. Only the two names are weighed; the arguments of
// the command, such as the path for "plugin:fs|remove", do not reach this check.
tl::expected<void, std::string> check_command(std::string_view label, std::string_view command) {
  if (command_permitted(label, command)) return {};
  // The text is the same whether the label or the command failed the test. For example,
  // "plugin:fs|chmod" is not in the table, so from a window "main" it gives: plugin:fs|chmod not
  // allowed: the window `main` has no permission for it.
  return tl::unexpected(fmt::format("{} not allowed: the window `{}` has no permission for it", command, label));
}

}  // namespace varnox::config
