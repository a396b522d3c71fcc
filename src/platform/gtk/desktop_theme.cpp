/*
 * Works out one dark-or-light preference and writes it to GTK's settings object. Portal values
 * arrive by an asynchronous read (read_scheme, then on_read) or by a change signal
 * (on_setting_changed), and both pass through adopt; a page's choice enters through choose. Each
 * path stores its value in the one shared State and ends in apply, which weighs the sources again.
 * follow_portal starts the signal and the name watch, and stop_following undoes both.
 */
#include "platform/gtk/desktop_theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

#include "platform/log.hpp"

namespace varnox::platform::desktop_theme {
namespace {

constexpr std::string_view kTarget = "varnox::platform::desktop_theme";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// An empty portal_dark means no preference is known from the desktop, and an empty chosen means no
// page has picked a theme. A non-null bus doubles as the mark that following is on: follow_portal,
// stop_following and read_scheme all test it.
struct State {
  bool baseline_known = false;
  bool baseline_dark = false;  // the toolkit's own preference before we touched it
  std::optional<bool> portal_dark;
  std::optional<std::string> chosen;
  GDBusConnection* bus = nullptr;
  GCancellable* cancellable = nullptr;
  guint watch = 0;
  guint subscription = 0;
  // Counts signals, so that a read answered after a newer change is dropped.
  std::uint64_t changes = 0;
};

State& state() {
  static State s;
  return s;
}

// Has to run before the first g_object_set in apply, or it would read back our own value as the
// toolkit's. Once it has succeeded, later calls change nothing.
void capture_baseline(GtkSettings* settings) {
  auto& s = state();
  if (s.baseline_known) return;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  s.baseline_dark = dark != FALSE;
  s.baseline_known = true;
}

// Sets the toolkit's preference from the sources, in their order of weight.
void apply() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  capture_baseline(settings);
  const auto& s = state();
  // A chosen "light" gives false even when portal_dark is true. With nothing chosen and no portal
  // value, a baseline of true gives true. Any chosen text other than "dark" counts as light.
  const bool dark = s.chosen ? *s.chosen == "dark" : s.portal_dark.value_or(s.baseline_dark);
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Only a change notifies the views, which restyle every page.
  if ((current != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// A value that is not a number leaves the last preference in force, while a number other than 1 or
// 2 clears portal_dark, so that apply falls back to the baseline.
void adopt(GVariant* value, const char* how) {
  auto scheme = color_scheme_from_variant(value);
  if (!scheme) {
    log::warn(kTarget, "ignoring the desktop's colour scheme from {}: not a number", how);
    return;
  }
  const auto dark = dark_from_color_scheme(*scheme);
  state().portal_dark = dark;
  log::info(kTarget, "desktop colour scheme: {} (from {})", dark ? (*dark ? "dark" : "light") : "no preference", how);
  apply();
}

// Travels with one read as its user data; on_read takes ownership and frees it on every path.
struct ReadCall {
  std::uint64_t changes_at_send;
  bool legacy;  // the older Read method
};

void read_scheme(bool legacy);

void on_read(GObject* source, GAsyncResult* result, gpointer user_data) noexcept {
  std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(user_data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // Portals before version 2 have only Read.
    const bool retry = !cancelled && !call->legacy && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    // Not an error for the application: without an answer portal_dark stays as it was.
    if (!cancelled && !retry) log::info(kTarget, "the desktop's colour scheme is unknown: {}", error->message);
    g_error_free(error);
    if (retry) read_scheme(true);
    return;
  }
  // If changes was 3 when the read was sent and a signal has since made it 4, the reply may be
  // older than the value already adopted, so it is dropped.
  if (call->changes_at_send == state().changes) {
    GVariant* value = nullptr;
    // Unpacking "(v)" yields a reference of our own, released below. For Read the value is itself
    // still a variant, which color_scheme_from_variant opens.
    g_variant_get(reply, "(v)", &value);
    adopt(value, call->legacy ? "Read" : "ReadOne");
    g_variant_unref(value);
  }
  g_variant_unref(reply);
}

void read_scheme(bool legacy) {
  auto& s = state();
  if (!s.bus) return;
  // Asking for the reply type "(v)" makes GDBus turn any other shape into an error, so on_read can
  // unpack without a check. The call gives up after 5000 milliseconds.
  g_dbus_connection_call(s.bus, kPortalName, kPortalPath, kSettingsInterface, legacy ? "Read" : "ReadOne",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                         s.cancellable, on_read, new ReadCall{s.changes, legacy});
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer) noexcept {
  // g_variant_get needs a matching type, so a signal of another shape is dropped before it is
  // unpacked.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings point into parameters and are not freed; value is a new reference and must be
  // released whether or not the key matches.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    // Counted before adopt, so a read still under way is outdated even if this value turns out to
    // be unusable.
    ++state().changes;
    adopt(value, "SettingChanged");
  }
  g_variant_unref(value);
}

// The portal started (or was already there): read its current value.
void on_portal_appeared(GDBusConnection*, const char*, const char*, gpointer) noexcept { read_scheme(false); }
void on_portal_vanished(GDBusConnection*, const char*, gpointer) noexcept {}

}  // namespace

std::optional<bool> dark_from_color_scheme(std::uint32_t value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

std::optional<std::uint32_t> color_scheme_from_variant(GVariant* value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  // At most the one extra level that Read's answer has.
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) return std::nullopt;
  GVariant* inner = g_variant_get_variant(value);
  std::optional<std::uint32_t> result;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) result = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return result;
}

void follow_portal(GDBusConnection* bus) {
  auto& s = state();
  if (!bus || s.bus) return;
  // Taken before any portal value can arrive and alter the setting.
  if (GtkSettings* settings = gtk_settings_get_default()) capture_baseline(settings);
  s.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  s.cancellable = g_cancellable_new();
  // Subscribed before the first read, so no change falls between the two.
  s.subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                                      kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      on_setting_changed, nullptr, nullptr);
  // The portal is started on demand on a desktop; a later start (or a restart)
  // is read again when its name appears.
  s.watch = g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                           on_portal_appeared, on_portal_vanished, nullptr, nullptr);
}

void stop_following() {
  auto& s = state();
  if (!s.bus) return;
  // Cancelled first, so that a read still waiting ends in on_read as cancelled, where it is
  // neither logged nor tried again. The bus is released last because both removals below belong to
  // it.
  g_cancellable_cancel(s.cancellable);
  g_clear_object(&s.cancellable);
  if (s.watch) g_bus_unwatch_name(s.watch);
  if (s.subscription) g_dbus_connection_signal_unsubscribe(s.bus, s.subscription);
  s.watch = s.subscription = 0;
  g_clear_object(&s.bus);
}

void choose(std::optional<std::string> theme) {
  // Stored even when there are no GTK settings yet; the next apply that finds them uses it.
  state().chosen = std::move(theme);
  apply();
}

std::optional<std::string> chosen() { return state().chosen; }

}  // namespace varnox::platform::desktop_theme
