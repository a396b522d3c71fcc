#pragma once
// URL parsing as browsers do it (the WHATWG URL rules), reduced to what links
// handed to this program need: scheme, user information, host, port, path,
// query and fragment of an absolute URL. International domain names of the
// web schemes are not converted; their host is only lower-cased.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnox::app {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  // None when the URL has no authority ("mailto:x"); may be empty ("x:///p").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Parses an absolute URL; none when it is not a valid one. Input that is not
// valid UTF-8 is decoded with replacement characters first.
std::optional<ParsedUrl> parse_url(std::string_view input);

// Decodes "%XY" escapes into bytes; a "%" without two hex digits stays as is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: pairs in order, "+" as a space, percent
// escapes decoded, invalid UTF-8 replaced; empty pieces between "&" skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace varnox::app
