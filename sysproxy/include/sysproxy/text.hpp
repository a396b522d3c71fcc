#pragma once
// The text rules shared by the GNOME and KDE paths: how tool output is
// trimmed, unquoted and parsed, and how values are quoted for gsettings.
#include <cstdint>
#include <string>
#include <string_view>

#include "sysproxy/error.hpp"

namespace varnox::sysproxy::text {

inline constexpr std::uint16_t kFallbackPort = 80;

// The library does not link the application's src/utils (which has the same
// check as utils::valid_utf8), so that it stays usable on its own.
bool is_valid_utf8(std::string_view bytes) noexcept;

// A tool's output, which must be valid UTF-8; otherwise ParseStr `what`.
Result<std::string> checked_text(Result<std::string> output, const char* what);

// Strips ASCII whitespace at both ends.
std::string_view trim(std::string_view value) noexcept;

// A value of at most one character stays; a longer one that ends with a
// single quote loses it, and its leading single quote too when present.
std::string_view unquote(std::string_view value) noexcept;

// An unsigned 16-bit decimal number with an optional leading "+"; anything
// else gives 80.
std::uint16_t parse_port(std::string_view value) noexcept;

// A bypass read from a tool (already trimmed, GNOME brackets removed): split
// at ",", each item trimmed and unquoted, joined with ",".
std::string normalize_bypass(std::string_view raw);

// GNOME's list form of ignore-hosts: removes one leading "[" and one
// trailing "]".
std::string_view strip_brackets(std::string_view value) noexcept;

// The ignore-hosts value written for a comma-separated bypass, e.g.
// "a, b" -> "['a', 'b']".
std::string gnome_bypass_value(std::string_view bypass);

struct HostPort {
  std::string host;
  std::uint16_t port = kFallbackPort;
};

// A KDE "<scheme>Proxy" entry, "http://host port" or "socks://host port".
// An entry without a space is ParseStr "schema".
tl::expected<HostPort, Error> parse_kde_proxy(std::string_view entry);

// The KDE entry value for a scheme: "socks://host port" for socks,
// "http://host port" for every other scheme.
std::string kde_proxy_value(std::string_view scheme, std::string_view host, std::uint16_t port);

}  // namespace varnox::sysproxy::text
