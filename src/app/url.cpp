/*
 * Splits an absolute URL into its parts and decodes percent-escaped and form-encoded text.
 * parse_url cleans the input, reads the scheme, lets parse_authority fill in user information,
 * host and port, then cuts the fragment and the query off what is left, which becomes the path.
 * The scheme comes first because it decides which slashes count, how the host is checked and which
 * port is the default. Nothing is shared between calls, and a failure in any step makes the whole
 * result nullopt.
 */
#include "app/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "utils/utf8_lossy.hpp"

namespace varnox::app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit, which percent_decode tests before it combines two values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Expects a lower-case scheme. The result serves two purposes: is_special uses its presence, and
// parse_authority uses its value to drop a redundant port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special without having a default port, so it has to be named separately here.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Characters that may never appear in a host (besides the delimiters that
// the authority split has already taken out).
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque host check: a "%" still present after decoding is refused, so "%2541",
// which decodes to "%41", is not a valid domain.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool valid_ipv6(std::string_view inner) {
  std::array<unsigned char, 16> buffer{};
  // inet_pton needs a terminated string, which a view into the middle of the URL is not.
  const std::string text(inner);
  return inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

// Opaque hosts keep their text; controls and non-ASCII bytes are escaped.
std::string percent_encode_c0(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not escaped itself, so escapes already in the host stay as they are. Byte 0xC3
    // becomes "%C3".
    if (c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    // The brackets are required at both ends and stay in the returned host. The address is checked
    // but not rewritten into a shorter form; only its hex letters are lower-cased.
    if (text.size() < 2 || text.back() != ']' || !valid_ipv6(text.substr(1, text.size() - 2))) return std::nullopt;
    return to_lower(text);
  }
  if (special) {
    if (text.empty()) return std::nullopt;
    // Decoding comes before the character check so that an escaped delimiter is caught: "a%2Fb"
    // becomes "a/b" and is refused.
    const std::string decoded = utils::utf8_lossy(percent_decode(text));
    if (std::any_of(decoded.begin(), decoded.end(), [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    return to_lower(decoded);
  }
  // An opaque host may be empty, and its letter case is kept, unlike that of a web host.
  if (std::any_of(text.begin(), text.end(), [](char c) { return forbidden_host_char(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return percent_encode_c0(text);
}

// Digits only, at most 65535; leading zeros are allowed.
std::optional<std::uint32_t> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value small: the largest intermediate result is 65535 *
    // 10 + 9, which fits in 32 bits however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

bool authority_end(char c, bool special) {
  return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

bool parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
  std::string_view host_port = authority;
  // The last "@" separates the user information, so "a@b@c" gives the user name "a@b" and the host
  // "c".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
    // The first colon ends the user name, so "u:p:q" has the password "p:q". Without a colon,
    // substr takes the whole text. Escapes are left undecoded in both.
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
  }
  std::string_view host_text = host_port;
  std::optional<std::string_view> port_text;
  // A bracketed host is handled first because its own colons would otherwise be taken for the port
  // separator. After the "]" only a colon or the end may follow.
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host_text = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host_text = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
    if (host_text.empty()) return false;
  }
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(host);
  if (port_text && !port_text->empty()) {
    const auto port = parse_port(*port_text);
    if (!port) return false;
    if (default_port(url.scheme) != static_cast<std::uint16_t>(*port)) url.port = static_cast<std::uint16_t>(*port);
  }
  return true;
}

// Leading and trailing controls and spaces go; tabs and newlines anywhere go.
std::string clean_input(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied literally. Decoding is a
    // single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Plus signs are replaced before the escapes are decoded, so that "%2B" still yields a real
    // plus: "a+b%2Bc" becomes "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utils::utf8_lossy(percent_decode(spaced));
  };
  std::size_t start = 0;
  // The bound includes size() because a trailing "&" moves start there, where substr still gives a
  // valid empty piece. Splitting happens on the raw text, so an escaped "%26" stays inside its
  // value.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // Only the first "=" splits, so "k=a=b" gives "k" and "a=b". A piece without one becomes a
      // key with an empty value.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::optional<ParsedUrl> parse_url(std::string_view input) {
  const std::string text = clean_input(utils::utf8_lossy(input));
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;  // relative references have no base here

  ParsedUrl url;
  url.scheme = to_lower(std::string_view(text).substr(0, i));
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(i + 1);

  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !authority_end(rest[end], special)) ++end;
    if (!parse_authority(rest.substr(0, end), special && url.scheme != "file", url)) return std::nullopt;
    rest.remove_prefix(end);
  }

  // The fragment is cut off before the query because a "?" after "#" belongs to it: "/p#a?b" has
  // the fragment "a?b" and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace varnox::app
