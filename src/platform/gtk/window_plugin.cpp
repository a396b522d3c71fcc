/*
 * Answers the window commands of a page and gives native callers the same size, scale and monitor
 * readings. invoke() takes the window label from the arguments where the command needs one and
 * passes run() to the main thread, which either asks the WindowManager by label or works on the
 * GtkWindow itself. The window_* functions reach the window through on_window and return typed
 * results instead of JSON. Both paths share the small readers at the top, which multiply GTK's
 * logical units by the scale factor to get physical pixels. A failed lookup travels back as an
 * error result, while a monitor that cannot be found is an empty value.
 */
#include "platform/plugins/window_plugin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <set>

#include "platform/gtk/desktop_theme.hpp"
#include "platform/gtk/plugin_support.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace {

using Json = nlohmann::json;
using Entry = WindowManager::Entry;

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// The client area without the title bar. GTK reports logical units, so an 800x600 window at scale
// factor 2 gives 1600x1200.
PhysicalSize inner_size(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const int scale = scale_of(window);
  return {width * scale, height * scale};
}

// The window with the window manager's decorations, still in logical units; callers apply the
// scale. Before the widget is realized there is no GdkWindow to ask, so GTK's own position and
// size stand in, without the extents of the decorations.
GdkRectangle frame(GtkWindow* window) {
  GdkRectangle rect{0, 0, 0, 0};
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window) {
    gdk_window_get_frame_extents(gdk_window, &rect);
  } else {
    gtk_window_get_position(window, &rect.x, &rect.y);
    gtk_window_get_size(window, &rect.width, &rect.height);
  }
  return rect;
}

PhysicalSize outer_size(GtkWindow* window) {
  const auto rect = frame(window);
  const int scale = scale_of(window);
  return {rect.width * scale, rect.height * scale};
}

PhysicalPosition outer_position(GtkWindow* window) {
  const auto rect = frame(window);
  const int scale = scale_of(window);
  return {rect.x * scale, rect.y * scale};
}

// Where the content starts on the screen, which differs from outer_position by the left border and
// the title bar. An unrealized window has no origin yet, so GTK's window position is used.
PhysicalPosition inner_position(GtkWindow* window) {
  int x = 0, y = 0;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_origin(gdk_window, &x, &y);
  } else {
    gtk_window_get_position(window, &x, &y);
  }
  const int scale = scale_of(window);
  return {x * scale, y * scale};
}

// Scales by the monitor's own factor rather than a window's, so the result does not depend on
// which window asked. The model may be null, in which case the name stays unset and becomes null
// in JSON.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  info.size = {geometry.width * scale, geometry.height * scale};
  info.position = {geometry.x * scale, geometry.y * scale};
  info.scale_factor = scale;
  return info;
}

// A window that is not realized, or that GDK cannot place, is reported on the primary monitor.
// Some displays name no primary one, and then the result is empty.
std::optional<MonitorInfo> current_monitor(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

Json to_json(const PhysicalSize& size) { return {{"width", size.width}, {"height", size.height}}; }
Json to_json(const PhysicalPosition& position) { return {{"x", position.x}, {"y", position.y}}; }
// An empty optional becomes JSON null, so a page can tell "no monitor" from a failed command.
Json to_json(const std::optional<MonitorInfo>& info) {
  if (!info) return nullptr;
  return {{"name", info->name ? Json(*info->name) : Json(nullptr)},
          {"size", to_json(info->size)},
          {"position", to_json(info->position)},
          {"scaleFactor", info->scale_factor}};
}

// Reads the state GDK last recorded for the window. Without a GdkWindow every flag counts as
// unset, so an unrealized window is neither minimized nor fullscreen.
bool has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window && (gdk_window_get_state(gdk_window) & flag) != 0;
}

// The desktop's preference: a dark variant asked for, or a theme named dark.
std::string toolkit_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  // g_object_get hands out a new copy of the string, which has to be freed here once it is in
  // `name`. The closing nullptr ends the variable argument list.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F would be where char is signed.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The two tests are joined before the conditional applies, so either is enough: "Adwaita-dark"
  // gives "dark" even when the preference flag is off.
  return prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light";
}

// GTK 3 has one preference per process, so a page's choice applies to every
// window; null returns to the desktop's colour scheme.
Result<Json> set_theme(const Json& value) {
  // Checked before the choice is stored, so a failed call leaves the current theme alone.
  if (!gtk_settings_get_default()) return Err("no display settings");
  if (value.is_null()) {
    desktop_theme::choose(std::nullopt);
    return nullptr;
  }
  // The comparison is exact: "Dark" is refused, as are numbers and objects.
  if (!value.is_string() || (value != "light" && value != "dark"))
    return Err("invalid args `value` for command `plugin:window|set_theme`: expected \"light\", \"dark\" or null");
  desktop_theme::choose(value.get<std::string>());
  return nullptr;
}

// Runs on the main thread, since it calls GTK directly. The order of the tests matters: commands
// without a window come first, because their label is empty and any lookup would fail. Next come
// those the manager carries out by label, and last those that need the GtkWindow.
Result<Json> run(AppHandle& app, const std::string& command, const std::string& label, const Json& args) {
  auto windows = window_manager(app);
  if (!windows) return tl::unexpected(windows.error());
  WindowManager& manager = **windows;
  if (command == "get_all_windows") return Json(manager.labels());
  // A missing `value` is read as null, so it has the same effect as an explicit null: back to the
  // desktop's scheme.
  if (command == "set_theme") return set_theme(args.value("value", Json()));
  // A theme chosen through set_theme wins; the desktop's preference answers only when none is
  // chosen.
  if (command == "theme") return Json(desktop_theme::chosen().value_or(toolkit_theme()));
  if (command == "primary_monitor" || command == "available_monitors" || command == "monitor_from_point" ||
      command == "cursor_position") {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return Err("no display");
    if (command == "primary_monitor") {
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Where the display names no primary monitor the first one is taken, so null is left for a
      // display without monitors.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      return monitor ? to_json(std::optional(monitor_info(monitor))) : Json(nullptr);
    }
    if (command == "available_monitors") {
      Json list = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(to_json(std::optional(monitor_info(gdk_display_get_monitor(display, i)))));
      return list;
    }
    if (command == "monitor_from_point") {
      const double x = args.value("x", 0.0), y = args.value("y", 0.0);
      // GDK takes whole coordinates, so fractions are cut toward zero: 99.7 becomes 99. Missing
      // coordinates count as 0.
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
      return monitor ? to_json(std::optional(monitor_info(monitor))) : Json(nullptr);
    }
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return to_json(PhysicalPosition{x, y});
  }
  if (command == "activity_name" || command == "scene_identifier")
    return Errf("`{}` is not supported on this platform", command);

  // Commands on one window.
  if (command == "show") return manager.show(label).map([] { return Json(nullptr); });
  if (command == "hide") return manager.hide(label).map([] { return Json(nullptr); });
  if (command == "minimize") return manager.minimize(label).map([] { return Json(nullptr); });
  if (command == "unminimize") return manager.unminimize(label).map([] { return Json(nullptr); });
  if (command == "set_focus") return manager.set_focus(label).map([] { return Json(nullptr); });
  if (command == "close") return manager.close(label).map([] { return Json(nullptr); });
  if (command == "destroy") return manager.destroy(label).map([] { return Json(nullptr); });
  if (command == "is_visible") return manager.is_visible(label).map([](bool v) { return Json(v); });

  // The remaining commands need the toolkit window. An unknown label returns here, so a misspelt
  // command on a missing window reports the window, not the command.
  auto entry = manager.entry(label);
  if (!entry) return tl::unexpected(entry.error());
  GtkWindow* window = entry->window;
  // GTK 3 has no direct getter for the minimized, fullscreen and always-on-top states, so these
  // come from the GdkWindow's flags.
  if (command == "is_minimized") return Json(has_state(window, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_maximized") return Json(gtk_window_is_maximized(window) != FALSE);
  if (command == "is_fullscreen") return Json(has_state(window, GDK_WINDOW_STATE_FULLSCREEN));
  if (command == "is_focused") return Json(gtk_window_is_active(window) != FALSE);
  if (command == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
  if (command == "is_resizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (command == "is_enabled") return Json(gtk_widget_get_sensitive(GTK_WIDGET(window)) != FALSE);
  if (command == "is_closable") return Json(gtk_window_get_deletable(window) != FALSE);
  // A constant answer that does not look at the window.
  if (command == "is_minimizable") return Json(true);
  // GTK 3 has no separate maximizable property, so this gives the same answer as is_resizable.
  if (command == "is_maximizable") return Json(gtk_window_get_resizable(window) != FALSE);
  if (command == "is_always_on_top") return Json(has_state(window, GDK_WINDOW_STATE_ABOVE));
  // An untitled window has a null title, and building a JSON string from a null pointer would be
  // undefined, hence the empty string.
  if (command == "title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (command == "inner_size") return to_json(inner_size(window));
  if (command == "outer_size") return to_json(outer_size(window));
  if (command == "inner_position") return to_json(inner_position(window));
  if (command == "outer_position") return to_json(outer_position(window));
  if (command == "scale_factor") return Json(static_cast<double>(scale_of(window)));
  if (command == "current_monitor") return to_json(current_monitor(window));
  if (command == "internal_toggle_maximize") {
    // Both calls are requests to the window manager, so is_maximized may still give the old answer
    // right after this returns.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return nullptr;
  }
  if (command == "start_dragging") {
    // Moves the window with the pointer, as a press on a title bar would.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary button, whose release ends the drag. The pointer position is in root
    // window coordinates, as the call expects.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return nullptr;
  }
  return Errf("Command plugin:window|{} not found", command);
}

// Looks up the window and runs `fn` in one step on the main thread, because entries may be used
// only there. The lambda borrows `app` and `label` from the caller, which works because the result
// is returned from the finished run.
template <class T>
Result<T> on_window(AppHandle& app, const std::string& label, std::function<T(GtkWindow*)> fn) {
  return run_on_main<Result<T>>([&app, label, fn]() -> Result<T> {
    auto entry = window_entry(app, label);
    if (!entry) return tl::unexpected(entry.error());
    return fn(entry->window);
  });
}

}  // namespace

Result<PhysicalSize> window_inner_size(AppHandle& app, const std::string& label) {
  // T is spelled out because it cannot be deduced from a plain function through std::function.
  return on_window<PhysicalSize>(app, label, inner_size);
}
Result<PhysicalSize> window_outer_size(AppHandle& app, const std::string& label) {
  return on_window<PhysicalSize>(app, label, outer_size);
}
Result<double> window_scale_factor(AppHandle& app, const std::string& label) {
  return on_window<double>(app, label, [](GtkWindow* w) { return static_cast<double>(scale_of(w)); });
}
Result<std::optional<MonitorInfo>> window_current_monitor(AppHandle& app, const std::string& label) {
  return on_window<std::optional<MonitorInfo>>(app, label, current_monitor);
}

// Returns true on both paths, and a missing label is answered with an error before any work
// reaches the main thread.
bool WindowPlugin::invoke(AppHandle& app, PluginCall& call) {
  // Keep this in step with run(): a windowless command left out here would demand a label, and a
  // window command added here would be looked up with an empty one.
  static const std::set<std::string, std::less<>> kWithoutLabel = {
      "get_all_windows", "set_theme", "theme", "primary_monitor", "available_monitors", "monitor_from_point",
      "cursor_position", "activity_name", "scene_identifier"};
  std::string label;
  if (!kWithoutLabel.contains(call.command)) {
    auto given = required_arg<std::string>("window", call, "label");
    if (!given) return call.respond(tl::unexpected(given.error())), true;
    label = std::move(*given);
  }
  // The command, label and arguments are copied into the closure so that it does not lean on
  // `call` or this frame. Only `app` is held by reference and has to outlive it.
  answer_on_main(call, [&app, command = call.command, label, args = call.args] { return run(app, command, label, args); });
  return true;
}

}  // namespace varnox::platform
