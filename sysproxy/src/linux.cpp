/*
 * Translates proxy settings into calls of the desktop's own tools, gsettings on GNOME and
 * kreadconfig or kwriteconfig on KDE. get_proxy and set_proxy pick the desktop from the
 * environment, and every tool command is made by tool(), which applies the AppImage fix. KDE
 * access goes through kde_read and kde_write, which locate the configuration file before they
 * start anything. Output that is read back is checked as UTF-8 first and parsed afterwards.
 */
#include "sysproxy/linux.hpp"

#include <cstdlib>
#include <cstring>

#include "sysproxy/text.hpp"

namespace varnox::sysproxy::linux {
namespace {

bool env_equals(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, expected) == 0;
}

// An AppImage's runtime points LD_LIBRARY_PATH at its bundled libraries,
// which break the system's own desktop tools.
PreparedCommand tool(std::string program) {
  PreparedCommand command(std::move(program));
  if (IS_APPIMAGE) command.env_remove("LD_LIBRARY_PATH");
  return command;
}

std::string gnome_scheme_schema(std::string_view scheme) {
  return std::string(kGnomeSchema) + "." + std::string(scheme);
}

}  // namespace

AppImageFlag::operator bool() const noexcept {
  // The static's initialiser runs once even when several threads ask first, so later changes to
  // APPIMAGE have no effect.
  static const bool value = [] {
    const char* appimage = std::getenv("APPIMAGE");
    return appimage != nullptr && text::is_valid_utf8(appimage);
  }();
  return value;
}

Desktop current_desktop() { return env_equals("XDG_CURRENT_DESKTOP", "KDE") ? Desktop::Kde : Desktop::Gnome; }

PreparedCommand gsettings() { return tool("gsettings"); }

PreparedCommand kreadconfig() {
  return tool(env_equals("KDE_SESSION_VERSION", "6") ? "kreadconfig6" : "kreadconfig5");
}

PreparedCommand kwriteconfig() {
  return tool(env_equals("KDE_SESSION_VERSION", "6") ? "kwriteconfig6" : "kwriteconfig5");
}

Result<std::string> kioslaverc_path() {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME
  // decides: "/home/a" gives "/home/a/.config/kioslaverc".
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return fail(Error::xdg("could not determine the user's configuration directory: $HOME is not set"));
  }
  if (!text::is_valid_utf8(base)) return fail(Error::parse_str("config"));
  // base cannot be empty here, since each branch above that goes on sets at least one character;
  // back() relies on that.
  if (base.back() != '/') base += '/';
  return base + std::string(kKdeFileName);
}

Result<std::string> kde_read(std::string_view key) {
  auto path = kioslaverc_path();
  if (!path) return fail(path.error());
  return kreadconfig()
      .args({"--file", *path, "--group", std::string(kKdeGroup), "--key", std::string(key)})
      .output();
}

VoidResult kde_write(std::string_view key, std::string value) {
  auto path = kioslaverc_path();
  if (!path) return fail(path.error());
  return kwriteconfig()
      .args({"--file", *path, "--group", std::string(kKdeGroup), "--key", std::string(key), std::move(value)})
      .status();
}

Result<Sysproxy> get_proxy(std::string_view scheme) {
  Sysproxy proxy;
  if (current_desktop() == Desktop::Kde) {
    // The key is the scheme plus "Proxy", so "socks" reads "socksProxy".
    auto entry = text::checked_text(kde_read(std::string(scheme) + "Proxy"), "schema");
    if (!entry) return fail(entry.error());
    auto parsed = text::parse_kde_proxy(*entry);
    // An entry without a space, an empty one included, fails here instead of giving an empty host.
    if (!parsed) return fail(parsed.error());
    proxy.host = std::move(parsed->host);
    proxy.port = parsed->port;
    return proxy;
  }
  const std::string schema = gnome_scheme_schema(scheme);
  auto host = text::checked_text(gsettings().args({"get", schema, "host"}).output(), "host");
  if (!host) return fail(host.error());
  proxy.host = std::string(text::unquote(text::trim(*host)));
  auto port = text::checked_text(gsettings().args({"get", schema, "port"}).output(), "port");
  if (!port) return fail(port.error());
  // Text that is no valid port turns into 80 here; only a failed run or invalid UTF-8 is an error.
  proxy.port = text::parse_port(text::trim(*port));
  return proxy;
}

VoidResult set_proxy(const Sysproxy& proxy, std::string_view scheme) {
  if (current_desktop() == Desktop::Kde) {
    return kde_write(std::string(scheme) + "Proxy", text::kde_proxy_value(scheme, proxy.host, proxy.port));
  }
  const std::string schema = gnome_scheme_schema(scheme);
  // The inner quotes are part of the argument, not shell quoting: gsettings parses the value as a
  // GVariant string literal.
  auto host = gsettings().args({"set", schema, "host", "'" + proxy.host + "'"}).status();
  // A failed host write leaves the port untouched.
  if (!host) return host;
  return gsettings().args({"set", schema, "port", std::to_string(proxy.port)}).status();
}

}  // namespace varnox::sysproxy::linux
