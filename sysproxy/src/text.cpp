/*
 * Checks, cleans and converts the text that desktop proxy settings are read from and written to:
 * UTF-8 validation, trimming, unquoting, port parsing, bypass lists and KDE-style proxy entries.
 * The functions share no state. The list and entry parsers are built from trim and unquote, and
 * trim runs first because a quote counts only at the very end of the text. Functions returning a
 * string_view return a slice of their argument, so the caller's buffer must outlive the result.
 */
#include "sysproxy/text.hpp"

#include <charconv>

namespace varnox::sysproxy::text {
namespace {

// The system-proxy library stands on its own, without the application's
// src/utils; hence its own whitespace test and trim (the same ASCII set).
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Counts code points by skipping continuation bytes (10xxxxxx), so the two bytes of "é" count as
// one.
std::size_t char_count(std::string_view value) noexcept {
  std::size_t count = 0;
  for (unsigned char c : value) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool starts_with_quote(std::string_view item) noexcept {
  return !item.empty() && (item.front() == '\'' || item.front() == '"');
}

bool ends_with_quote(std::string_view item) noexcept {
  return !item.empty() && (item.back() == '\'' || item.back() == '"');
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // This bound must be checked before the loop below reads the continuation bytes, or a sequence
    // cut off at the end would be read past the view.
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value each length may encode. C0 80 decodes to 0, which is below 0x80, so this
    // overlong form is refused.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// An error passes through unchanged; a successful output with bad encoding becomes a parse error
// naming `what`.
Result<std::string> checked_text(Result<std::string> output, const char* what) {
  if (output && !is_valid_utf8(*output)) return fail(Error::parse_str(what));
  return output;
}

std::string_view trim(std::string_view value) noexcept {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

// The closing quote decides: 'a' and a' both give a, while 'a comes back unchanged. A lone quote
// is also kept, since it is a single character.
std::string_view unquote(std::string_view value) noexcept {
  if (char_count(value) <= 1 || value.back() != '\'') return value;
  value.remove_suffix(1);
  if (value.front() == '\'') value.remove_prefix(1);
  return value;
}

// Gives kFallbackPort for empty text, non-digits and values that do not fit 16 bits, such as
// 65536. One leading plus is accepted, so "+8080" gives 8080.
std::uint16_t parse_port(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return kFallbackPort;
  for (char c : value) {
    if (c < '0' || c > '9') return kFallbackPort;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size()) return kFallbackPort;
  return port;
}

// Turns "'a', 'b'" into "a,b". Empty items keep their place, so "a,,b" stays as it is.
std::string normalize_bypass(std::string_view raw) {
  std::string joined;
  bool first = true;
  for (;;) {
    const auto comma = raw.find(',');
    const auto item = unquote(trim(raw.substr(0, comma)));
    if (!first) joined += ',';
    joined.append(item);
    first = false;
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return joined;
}

std::string_view strip_brackets(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '[') value.remove_prefix(1);
  // Emptiness is tested again because a lone "[" has just been removed entirely.
  if (!value.empty() && value.back() == ']') value.remove_suffix(1);
  return value;
}

std::string gnome_bypass_value(std::string_view bypass) {
  // An empty bypass is the empty list, not a list with one empty host.
  if (trim(bypass).empty()) return "[]";
  std::string joined;
  bool first = true;
  for (;;) {
    const auto comma = bypass.find(',');
    const auto item = trim(bypass.substr(0, comma));
    if (!first) joined += ", ";
    first = false;
    if (item.empty()) {
      // A lone quote would make the whole list unparsable for gsettings.
      joined += "''";
    } else if (starts_with_quote(item)) {
      joined.append(item);
      if (!ends_with_quote(item)) joined += '\'';
    } else {
      joined += '\'';
      joined.append(item);
      if (!ends_with_quote(item)) joined += '\'';
    }
    if (comma == std::string_view::npos) break;
    bypass.remove_prefix(comma + 1);
  }
  return "[" + joined + "]";
}

tl::expected<HostPort, Error> parse_kde_proxy(std::string_view entry) {
  entry = trim(entry);
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kSocks = "socks://";
  while (entry.substr(0, kHttp.size()) == kHttp) entry.remove_prefix(kHttp.size());
  while (entry.substr(0, kSocks.size()) == kSocks) entry.remove_prefix(kSocks.size());
  const auto space = entry.find(' ');
  if (space == std::string_view::npos) return fail(Error::parse_str("schema"));
  HostPort result;
  result.host = std::string(unquote(entry.substr(0, space)));
  result.port = parse_port(entry.substr(space + 1));
  return result;
}

std::string kde_proxy_value(std::string_view scheme, std::string_view host, std::uint16_t port) {
  std::string value = scheme == "socks" ? "socks://" : "http://";
  value.append(host);
  value += ' ';
  value += std::to_string(port);
  return value;
}

}  // namespace varnox::sysproxy::text
