#pragma once
// URL parsing for the network commands, following the WHATWG rules that
// matter here: surrounding C0/space stripped, tabs and newlines removed,
// backslashes as slashes in special schemes, scheme and host lower-cased,
// international host names in their ASCII (IDNA) form, "/" as the path of an
// http(s) URL without one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace varnox::commands {

struct ParsedUrl {
  std::string href;    // the normalised URL
  std::string scheme;  // lower case, without ":"
  std::string host;    // empty when there is none; IPv6 literals keep brackets
  std::optional<std::uint16_t> port;  // only when given explicitly
  std::string path;
  std::optional<std::string> query;  // without "?" (possibly empty)
};

// Fails with a parser message ("relative URL without a base", "empty host",
// "invalid port number", ...).
Result<ParsedUrl> parse_url(std::string_view input);

// The port of the URL, or its scheme's default (http/ws 80, https/wss 443,
// ftp 21, anything else 443).
std::uint16_t effective_port(const ParsedUrl& url);

// The URL for logs: "https://h.test:8443 (path 14 bytes)". Subscription
// addresses carry the subscriber's access token in the user information, the
// path or the query, so only the scheme, the host (with its port) and the
// path's length are shown.
std::string mask_url(std::string_view url);

}  // namespace varnox::commands
