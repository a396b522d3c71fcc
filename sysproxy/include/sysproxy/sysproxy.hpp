#pragma once
// The desktop-wide proxy settings of the current user. The desktop is chosen
// afresh on every operation: KDE when XDG_CURRENT_DESKTOP is exactly "KDE",
// GNOME otherwise. Every operation runs the desktop's tools synchronously on
// the calling thread; nothing is cached.
#include <cstdint>
#include <string>

#include "sysproxy/error.hpp"

namespace varnox::sysproxy {

struct Sysproxy {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  // Comma-separated hosts and networks that skip the proxy.
  std::string bypass;

  // Reads the switch, the first scheme with a host (socks, https, http) and
  // the bypass list; an unreadable bypass reads as empty.
  static Result<Sysproxy> get_system_proxy();
  // Writes the switch; when enabled also every scheme's host and port and
  // the bypass. The first error ends the sequence; earlier writes stay.
  VoidResult set_system_proxy() const;

  static Result<bool> get_enable();
  VoidResult set_enable() const;

  static Result<std::string> get_bypass();
  VoidResult set_bypass() const;

  bool operator==(const Sysproxy&) const = default;
};

}  // namespace varnox::sysproxy
