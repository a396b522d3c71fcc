/*
 * Answers the page's tray commands by driving an app indicator, with the icons handed over as PNG
 * files in a per-process directory. The plugin's invoke filters command names and hands the call
 * to the main thread, where Impl::run looks up the tray by id and changes it. The create step
 * builds an indicator, gives it icon, title and menu, and stores it in the map only when all of
 * that worked. Trays and icon files last until they are removed by id, the application exits or
 * the plugin is destroyed.
 */
#include "platform/plugins/tray_plugin.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/gtk/appindicator.hpp"
#include "platform/gtk/menu_builder.hpp"
#include "platform/gtk/plugin_support.hpp"
#include "platform/log.hpp"
#include "platform/plugins/base64.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::tray";
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Asks the session bus whether any process owns the watcher's name. The call blocks for up to 2000
// ms, and a missing bus, an error or a timeout all count as no. The answer only decides whether
// create() logs a warning; the tray is made either way.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  // The reply is a one-element tuple, and g_variant_get needs a gboolean here, which is wider than
  // a C++ bool.
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Runs when the indicator gains or loses its host, which may happen repeatedly in a tray's life,
// for instance when the desktop's panel restarts. It only logs.
void on_connection_changed(GObject*, gboolean connected, gpointer) noexcept {
  if (connected) {
    log::info(kTarget, "tray icon registered with the StatusNotifier watcher");
  } else {
    log::warn(kTarget, "StatusNotifier watcher gone: the tray icon falls back to the legacy system tray");
  }
}

}  // namespace

struct TrayPlugin::Impl {
  // Plain pointers with no destructor: copying a Tray takes no references, so release() must run
  // exactly once for each indicator and menu before the last copy is dropped.
  struct Tray {
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;  // owned reference
    std::string owner;          // label of the window whose page set the menu
    unsigned icon_serial = 0;
  };
  // PNG bytes used when a page passes null as the icon; may be empty, in which case set_icon falls
  // back to a themed icon.
  std::vector<std::uint8_t> default_icon;
  std::map<std::string, Tray> trays;  // main thread only
  unsigned next_id = 1;
  fs::path icon_dir;

  ~Impl() { clear(); }

  // Runs on exit and again from the destructor. The second run finds no trays, and remove_all does
  // not treat a missing directory as an error. The error code overload keeps a failed removal from
  // throwing inside the destructor.
  void clear() {
    for (auto& [id, tray] : trays) release(tray);
    trays.clear();
    std::error_code ec;
    if (!icon_dir.empty()) fs::remove_all(icon_dir, ec);
  }

  // Turns the indicator passive before dropping the reference, so the host is told to hide it even
  // if something else still holds the object. The pointers are cleared so that a repeated call
  // does nothing.
  void release(Tray& tray) {
    const auto* api = appindicator();
    if (api && tray.indicator) api->set_status(tray.indicator, kIndicatorStatusPassive);
    if (tray.indicator) g_object_unref(tray.indicator);
    if (tray.menu) g_object_unref(tray.menu);
    tray.indicator = nullptr;
    tray.menu = nullptr;
  }

  // Icons are files named anew on each change: the indicator protocol sends
  // names, and hosts cache by name.
  Result<std::pair<std::string, std::string>> write_icon(const std::string& tray_id, Tray& tray,
                                                         const std::string& png) {
    // The directory is chosen at the first icon and kept for all trays. The process id in its name
    // keeps two running instances apart, so one does not delete the other's icons on exit.
    if (icon_dir.empty()) {
      const char* runtime = g_get_user_runtime_dir();
      icon_dir = fs::path(runtime) / ("varnox-tray-" + std::to_string(::getpid()));
    }
    std::error_code ec;
    fs::create_directories(icon_dir, ec);
    if (ec) return Errf("cannot create the tray icon directory: {}", ec.message());
    std::string stem;
    // Everything but ASCII letters and digits becomes an underscore, so an id with slashes or dots
    // cannot lead out of the directory. The id "my.tray" gives "my_tray-1" for its first icon and
    // "my_tray-2" for the next.
    for (char c : tray_id) stem += g_ascii_isalnum(c) ? c : '_';
    stem += "-" + std::to_string(++tray.icon_serial);
    const fs::path file = icon_dir / (stem + ".png");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return Errf("cannot write the tray icon {}", file.string());
    // Returns the directory and the name without ".png", because the indicator looks icons up by
    // theme path and name rather than by file path.
    return std::make_pair(icon_dir.string(), stem);
  }

  // Accepts base64 PNG text or null for the default icon. Decoding, the image check and the file
  // write all come before the indicator is touched, so a failure leaves the present icon in place.
  VoidResult set_icon(const std::string& tray_id, Tray& tray, const Json& icon) {
    std::string png;
    if (icon.is_string()) {
      auto decoded = base64_decode(icon.get<std::string>());
      if (!decoded) return Errf("invalid tray icon: {}", decoded.error());
      png = std::move(*decoded);
    } else if (icon.is_null()) {
      png.assign(default_icon.begin(), default_icon.end());
    } else {
      return Err("invalid tray icon: expected base64 PNG text or null");
    }
    const auto* api = appindicator();
    // Reached with null when no default icon was given; the desktop's generic program icon stands
    // in.
    if (png.empty()) {
      api->set_icon_full(tray.indicator, "application-x-executable", "");
      return {};
    }
    // Check that it is an image before the desktop is asked to show it.
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    // The decoded picture is dropped at once; only the original bytes are written out.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (!pixbuf) return Err("invalid tray icon: not an image");
    g_object_unref(pixbuf);
    auto written = write_icon(tray_id, tray, png);
    if (!written) return tl::unexpected(written.error());
    // The path goes first, so that the new name can already be found when the host is told of it.
    api->set_icon_theme_path(tray.indicator, written->first.c_str());
    api->set_icon_full(tray.indicator, written->second.c_str(), "");
    return {};
  }

  // Replaces the tray's menu. The indicator gets the new menu before the old one is released, and
  // a spec that cannot be built leaves the old menu working.
  VoidResult set_menu(AppHandle& app, Tray& tray, const Json& spec, const std::string& owner) {
    const auto* api = appindicator();
    if (spec.is_null()) {
      // An indicator always has a menu; an empty one stands for none.
      GtkWidget* empty = gtk_menu_new();
      // A new widget has only a floating reference; sinking it makes it the owned one that
      // tray.menu stands for.
      g_object_ref_sink(empty);
      api->set_menu(tray.indicator, GTK_MENU(empty));
      if (tray.menu) g_object_unref(tray.menu);
      tray.menu = empty;
      return {};
    }
    // The owner's label is copied into the callback, so clicks go to the window that set this
    // menu, after the application's own handlers have seen the id.
    auto menu = build_menu(spec, [&app, owner](const std::string& id) {
      app.dispatch_menu_event(id);
      (void)app.emit_to(owner, kMenuEvent, Json{{"id", id}});
    });
    if (!menu) return tl::unexpected(menu.error());
    api->set_menu(tray.indicator, GTK_MENU(*menu));
    if (tray.menu) g_object_unref(tray.menu);
    tray.menu = *menu;
    tray.owner = owner;
    return {};
  }

  Result<Json> create(AppHandle& app, const Json& options, const std::string& owner) {
    const auto* api = appindicator();
    if (!api) return Err("no system tray available: libayatana-appindicator3 or libappindicator3 is needed");
    if (!options.is_object()) return Err("invalid args `options` for command `plugin:tray|new`: expected an object");
    // The counter moves only when no string id is given: the first such tray is "tray-1", the next
    // "tray-2".
    std::string id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                          : "tray-" + std::to_string(next_id++);
    if (trays.contains(id)) return Errf("a tray with the id `{}` already exists", id);
    if (!watcher_present())
      log::warn(kTarget, "no StatusNotifier watcher on the session bus: the tray icon falls back to the legacy system tray");
    Tray tray;
    const std::string indicator_id = g_get_prgname() ? std::string(g_get_prgname()) + "-" + id : id;
    tray.indicator = api->create(indicator_id.c_str(), "application-x-executable", kIndicatorCategoryApplicationStatus);
    if (!tray.indicator) return Err("the tray icon could not be created");
    g_signal_connect(tray.indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
    tray.owner = owner;
    // Each later step runs only while applied holds success, so the first error is the one
    // reported and release() then undoes the half-built tray.
    VoidResult applied = set_icon(id, tray, options.value("icon", Json()));
    if (applied && options.contains("title") && options["title"].is_string()) {
      const std::string title = options["title"].get<std::string>();
      api->set_title(tray.indicator, title.c_str());
      api->set_label(tray.indicator, title.c_str(), "");
    }
    if (applied) applied = set_menu(app, tray, options.value("menu", Json()), owner);
    if (!applied) {
      release(tray);
      return tl::unexpected(applied.error());
    }
    // Shown only now, so the user never sees the placeholder icon or a tray without its menu.
    api->set_status(tray.indicator, kIndicatorStatusActive);
    trays.emplace(id, tray);
    return Json(id);
  }

  // Runs on the main thread. Every command but "new" needs an id, and an unknown id is an error
  // except for get_by_id, which answers false.
  Result<Json> run(AppHandle& app, PluginCall& call) {
    const std::string& command = call.command;
    if (command == "new") return create(app, call.args.value("options", Json::object()), call.window_label);
    auto id = required_arg<std::string>("tray", call, "id");
    if (!id) return tl::unexpected(id.error());
    auto it = trays.find(*id);
    if (command == "get_by_id") return Json(it != trays.end());
    if (command == "remove_by_id") {
      if (it == trays.end()) return Errf("tray not found: {}", *id);
      // Erasing the entry alone would leave the indicator alive, as Tray has no destructor.
      release(it->second);
      trays.erase(it);
      return nullptr;
    }
    if (it == trays.end()) return Errf("tray not found: {}", *id);
    Tray& tray = it->second;
    const auto* api = appindicator();
    if (command == "set_menu") {
      auto set = set_menu(app, tray, call.args.value("menu", Json()), call.window_label);
      return set ? Result<Json>(nullptr) : tl::unexpected(set.error());
    }
    if (command == "set_icon" || command == "set_icon_with_as_template") {
      auto set = set_icon(*id, tray, call.args.value("icon", Json()));
      return set ? Result<Json>(nullptr) : tl::unexpected(set.error());
    }
    if (command == "set_title") {
      const Json title = call.args.value("title", Json());
      // A null or non-string title becomes empty text, which clears the label beside the icon.
      const std::string text = title.is_string() ? title.get<std::string>() : "";
      api->set_title(tray.indicator, text.c_str());
      api->set_label(tray.indicator, text.c_str(), "");
      return nullptr;
    }
    if (command == "set_visible") {
      auto visible = required_arg<bool>("tray", call, "visible");
      if (!visible) return tl::unexpected(visible.error());
      api->set_status(tray.indicator, *visible ? kIndicatorStatusActive : kIndicatorStatusPassive);
      return nullptr;
    }
    // The indicator protocol has no tooltip, template icons or left-click
    // setting; these are accepted and change nothing.
    if (command == "set_tooltip" || command == "set_icon_as_template" || command == "set_show_menu_on_left_click" ||
        command == "set_temp_dir_path")
      return nullptr;
    return Errf("Command plugin:tray|{} not found", command);
  }
};

TrayPlugin::TrayPlugin(std::vector<std::uint8_t> default_icon_png) : impl_(std::make_unique<Impl>()) {
  impl_->default_icon = std::move(default_icon_png);
}

TrayPlugin::~TrayPlugin() = default;

bool TrayPlugin::invoke(AppHandle& app, PluginCall& call) {
  static const std::set<std::string, std::less<>> kCommands = {
      "new", "get_by_id", "remove_by_id", "set_menu", "set_icon", "set_icon_with_as_template", "set_title",
      "set_visible", "set_tooltip", "set_icon_as_template", "set_show_menu_on_left_click", "set_temp_dir_path"};
  if (!kCommands.contains(call.command)) return false;
  // The call is copied into the task because it may run after invoke has returned; the lambda is
  // mutable since run takes the call by non-const reference.
  answer_on_main(call, [this, &app, call]() mutable { return impl_->run(app, call); });
  return true;
}

void TrayPlugin::on_exit(AppHandle&) { impl_->clear(); }

}  // namespace varnox::platform
