#pragma once
// The per-scheme settings and the desktop tools behind Sysproxy.
#include <array>
#include <string>
#include <string_view>

#include "sysproxy/command.hpp"
#include "sysproxy/error.hpp"
#include "sysproxy/sysproxy.hpp"

#if defined(linux)
#error "the GNU 'linux' macro clashes with the namespace below; build with -std=c++20, not gnu++20"
#endif

namespace varnox::sysproxy::linux {

// The schemes, in the order in which they are read and written.
inline constexpr std::array<std::string_view, 3> kSchemes = {"socks", "https", "http"};
inline constexpr std::string_view kGnomeSchema = "org.gnome.system.proxy";
inline constexpr std::string_view kKdeGroup = "Proxy Settings";
inline constexpr std::string_view kKdeFileName = "kioslaverc";

// True when the program runs from an AppImage (APPIMAGE holds valid text).
// Decided once, at first use, and kept for the life of the process.
struct AppImageFlag {
  operator bool() const noexcept;
};
inline constexpr AppImageFlag IS_APPIMAGE{};

enum class Desktop { Gnome, Kde };
// XDG_CURRENT_DESKTOP exactly "KDE" is KDE; anything else is GNOME.
Desktop current_desktop();

// host and port of one scheme; enable false and bypass empty.
Result<Sysproxy> get_proxy(std::string_view scheme);
// Writes host and port of one scheme.
VoidResult set_proxy(const Sysproxy& proxy, std::string_view scheme);

// gsettings, with the AppImage environment fix applied.
PreparedCommand gsettings();
// kreadconfig6/kwriteconfig6 when KDE_SESSION_VERSION is exactly "6",
// the version 5 tools otherwise; with the AppImage environment fix applied.
PreparedCommand kreadconfig();
PreparedCommand kwriteconfig();

// "kioslaverc" in the user's XDG configuration home, located afresh.
Result<std::string> kioslaverc_path();

// Reads and writes one entry of the "Proxy Settings" group of kioslaverc.
Result<std::string> kde_read(std::string_view key);
VoidResult kde_write(std::string_view key, std::string value);

}  // namespace varnox::sysproxy::linux
