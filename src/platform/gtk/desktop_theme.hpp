#pragma once
// The application's light or dark preference. GTK 3 keeps one per process
// (gtk-application-prefer-dark-theme), and WebKit answers the pages'
// `prefers-color-scheme` media query from it. Two sources feed it:
//  - a theme a page chose (plugin:window|set_theme): "light" or "dark" wins
//    over everything; null returns to the desktop's preference;
//  - the desktop's colour scheme, published by the settings portal
//    (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance",
//    key "color-scheme": 0 no preference, 1 dark, 2 light), read at start and
//    followed through its SettingChanged signal.
// Without a portal (or with "no preference") the toolkit's own preference at
// start stands. Main thread only.
#include <cstdint>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace varnox::platform::desktop_theme {

// Starts following the portal on `bus` (the session bus); a null bus leaves
// the toolkit's preference alone. Idempotent.
void follow_portal(GDBusConnection* bus);
// Stops following (at exit).
void stop_following();

// A page's choice: "light", "dark", or nullopt to follow the desktop.
void choose(std::optional<std::string> theme);
std::optional<std::string> chosen();

// The portal's colour-scheme value as a dark preference: 1 dark, 2 light,
// anything else no preference (nullopt).
std::optional<bool> dark_from_color_scheme(std::uint32_t value);
// The color-scheme value inside a portal reply or signal value. ReadOne
// answers the value itself, the older Read wraps it in one more variant;
// both are unwrapped. nullopt when it is not an unsigned 32-bit number.
std::optional<std::uint32_t> color_scheme_from_variant(GVariant* value);

}  // namespace varnox::platform::desktop_theme
