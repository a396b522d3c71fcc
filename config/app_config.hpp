#pragma once
// The built-in application configuration, compiled into the executable:
// identity, the main window, bundle, plugin settings, the page permission
// grant and its scopes. Nothing changes it at run time.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <string_view>
#include <vector>

namespace varnox::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};
inline constexpr Identity kIdentity{
    .product_name = "Varnox",
    .version = "1.4.43",
    .identifier = "cloud.quorlet.varnox",
};

// The one predefined window, created hidden at start.
struct MainWindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = kIdentity.product_name;
  int width = 320;
  int height = 600;
  bool visible = false;
  bool resizable = false;
  // No position of its own: the window manager places it where it places
  // new windows, as the desktop's other applications are placed.
  bool center = false;
};
inline constexpr MainWindowConfig kMainWindow{};

// The log window is made at run time, not here, but shares the grant.
inline constexpr std::string_view kLogWindowLabel = "sing-box-log";

// The core, run from the executable's directory.
inline constexpr std::string_view kSidecarName = "sing-box";

// The default window icon: the bundle's 32 x 32 icon.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};
std::span<const std::uint8_t> default_window_icon_png();
const Icon& default_window_icon();  // decoded once from the PNG

// Plugin settings. The update hosts are placeholders under the reserved
// ".invalid" domain until the product has its own (see src/app/updater_setup.cpp
// for the build-time and run-time overrides).
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes = {"quorlet-networktools"};
inline constexpr std::array<std::string_view, 1> kSqlPreload = {"sqlite:data.db"};
inline constexpr std::array<std::string_view, 2> kUpdaterEndpoints = {
    "https://update.varnox.invalid/latest",
    "https://code.varnox.invalid/quorlet-cloud/varnox/releases/latest/download/latest.json",
};
// Base64 of the two-line public key text (comment line, then the key) that
// verifies update signatures. The secret half is kept outside the repository.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDEzRUQ2Q0IxQkY1QTYzMjgKUldRb1kxcS9zV3p0RTBaR2xGekRHNmN4"
    "U3RKK0tTM3hLK1I1aEpScjNSTmovandTbnI3ZEc4NjEK";

// ---- the permission grant ----

// The window labels the grant names; pages of other windows get nothing.
inline constexpr std::array<std::string_view, 2> kGrantedWindows = {kMainWindow.label, kLogWindowLabel};

// Every granted command, as pages call it: "plugin:<service>|<command>".
std::span<const std::string_view> permitted_commands();

// True when a page of window `label` may call `command` ("plugin:<service>|<command>").
bool command_permitted(std::string_view label, std::string_view command);

// The same decision with the rejection text a page receives when refused.
tl::expected<void, std::string> check_command(std::string_view label, std::string_view command);

// Scopes of the grant.
inline constexpr std::array<std::string_view, 4> kHttpAllow = {"http://*", "https://*", "http://*:*", "https://*:*"};
inline constexpr std::array<std::string_view, 20> kFsAllow = {
    "$APPCONFIG",    "$APPCONFIG/*",    "$APPDATA",       "$APPDATA/*",     "$APPLOCALDATA",
    "$APPLOCALDATA/*", "$APPCACHE",     "$APPCACHE/*",    "$APPLOG",        "$APPLOG/*",
    "$APPCONFIG/**", "$APPDATA/**",     "$APPLOCALDATA/**", "$APPCACHE/**", "$APPLOG/**",
    // the five directories on their own once more, as the grant lists them
    "$APPCONFIG",    "$APPDATA",        "$APPLOCALDATA",  "$APPCACHE",      "$APPLOG",
};
inline constexpr std::array<std::string_view, 9> kFsDeny = {
    "$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",       "$APPLOCALDATA/hsts-storage.sqlite",
    "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
    "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",   "$APPLOCALDATA/storage/**",
};
inline constexpr std::array<std::string_view, 4> kOpenerAllow = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace varnox::config
