/*
 * Parses URLs with libcurl, adding the WHATWG steps that libcurl does not take by itself. The text
 * is cleaned first, then its scheme is checked, and a URL without "//" is split by hand. For the
 * others, path, query and fragment are percent-encoded before libcurl sees them, and the
 * normalised scheme and host are written back into the handle so that the final href contains
 * them. The masking for logs works on the raw text and needs no successful parse.
 */
#include "commands/url.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace varnox::commands {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Owns a string that curl_url_get allocated; it must go back through curl_free, and the destructor
// does so even if copying it into a std::string throws.
struct CurlString {
  char* value = nullptr;
  ~CurlString() { curl_free(value); }
};

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which UTF-8
  // bytes would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// WHATWG pre-processing of the input text.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  const auto colon = out.find(':');
  if (colon != out.npos && is_special(lower(out.substr(0, colon)))) {
    // Backslashes count as slashes before the query in special schemes.
    const auto end = std::min(out.find('?'), out.find('#'));
    std::replace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(end, out.size())), '\\', '/');
  }
  return out;
}

// The WHATWG percent-encode sets for what follows the authority. Bytes at or
// above 0x80 (UTF-8) and controls are always encoded; '%' never is.
enum class Component { Path, Query, SpecialQuery, Fragment };

bool must_encode(unsigned char c, Component where) {
  if (c < 0x21 || c > 0x7E) return true;  // C0 controls, space, DEL and non-ASCII
  switch (c) {
    case '"': case '<': case '>': return true;
    case '`': return where != Component::Query && where != Component::SpecialQuery;
    case '#': return where != Component::Fragment;
    case '\'': return where == Component::SpecialQuery;
    case '?': case '{': case '}': return where == Component::Path;
    default: return false;
  }
}

// Percent-encodes path, query and fragment the way a WHATWG parser does, so
// that "http://h/sub?name=a b" is "http://h/sub?name=a%20b" rather than an
// error. The authority is left to libcurl and the IDNA step.
std::string encode_after_authority(const std::string& text, std::size_t authority_start, bool special) {
  // Without a path, query or fragment this is the end of the text, the loop does not run, and the
  // input comes back unchanged.
  const auto authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
  std::string out = text.substr(0, authority_end);
  Component where = Component::Path;
  for (std::size_t i = authority_end; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the first "?" starts the query. In "/a?b?c" the second one reaches must_encode and
    // stays a plain character, as does a "?" within the fragment.
    if (where == Component::Path && c == '?') {
      where = special ? Component::SpecialQuery : Component::Query;
      out.push_back('?');
      continue;
    }
    if (where != Component::Fragment && c == '#') {
      where = Component::Fragment;
      out.push_back('#');
      continue;
    }
    if (must_encode(c, where)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      // High half first, then the low half: a space (0x20) gives "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Gives the common libcurl errors the wording of a WHATWG parser, the same that parse_url uses for
// the errors it finds itself; the rest keep libcurl's text.
std::string message_for(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      return "relative URL without a base";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return "invalid domain character";
    default:
      return curl_url_strerror(code);
  }
}

// Reads one component from the handle. A component that is absent and one that cannot be read both
// give nullopt, so callers decide what absence means.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  CurlString value;
  if (curl_url_get(url, which, &value.value, flags) != CURLUE_OK || !value.value) return std::nullopt;
  return std::string(value.value);
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view input) {
  const std::string text = preprocess(input);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Err("out of memory");
  const auto colon = text.find(':');
  // A colon at position 0 would leave an empty scheme; refusing it here makes scheme[0] below
  // valid.
  if (colon == text.npos || colon == 0) return Err("relative URL without a base");
  const std::string scheme = lower(text.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return Err("relative URL without a base");
  if (is_special(scheme) && text.compare(colon, 3, "://") != 0) return Err("invalid URL: missing \"//\" after scheme");

  if (!is_special(scheme) && text.compare(colon, 3, "://") != 0) {
    // An opaque URL such as "mailto:x": no host at all.
    ParsedUrl opaque;
    // "MAILTO:x?s=1" gives href "mailto:x?s=1", path "x" and query "s=1". A "?" after "#" belongs
    // to the fragment and starts no query.
    opaque.href = scheme + text.substr(colon);
    opaque.scheme = scheme;
    const std::string rest = text.substr(colon + 1);
    const auto q = rest.find('?');
    opaque.path = rest.substr(0, std::min(q, rest.find('#')));
    if (q != rest.npos && q < rest.find('#')) opaque.query = rest.substr(q + 1, rest.find('#') - q - 1);
    return opaque;
  }
  const std::string encoded = encode_after_authority(text, colon + 3, is_special(scheme));
  // The flag lets schemes through that libcurl itself cannot transfer; without it they would fail
  // as unsupported.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Err(message_for(rc));

  ParsedUrl out;
  out.scheme = scheme;
  curl_url_set(url.get(), CURLUPART_SCHEME, scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (auto host = part(url.get(), CURLUPART_HOST)) {
    out.host = lower(*host);
    if (std::any_of(out.host.begin(), out.host.end(), [](unsigned char c) { return c >= 0x80; })) {
      // International names in their ASCII (IDNA) form.
      gchar* ascii = g_hostname_to_ascii(out.host.c_str());
      if (!ascii) return Err("invalid international domain name");
      out.host = lower(ascii);
      g_free(ascii);
    }
    // Puts the normalised host back into the handle, since href is read from there at the end.
    if (curl_url_set(url.get(), CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK)
      return Err("invalid domain character");
  } else if (is_special(scheme) && scheme != "file") {
    return Err("empty host");
  }
  // No default-port flag is passed, so a port missing from the URL stays absent. libcurl has
  // already checked the range, so the value fits 16 bits.
  if (auto port = part(url.get(), CURLUPART_PORT)) out.port = static_cast<std::uint16_t>(std::stoul(*port));
  out.path = part(url.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  // libcurl reports an empty query ("?" alone) as no query; keep the
  // difference the way the URL was written.
  out.query = part(url.get(), CURLUPART_QUERY);
  if (!out.query) {
    const auto q = encoded.find('?');
    const auto f = encoded.find('#');
    if (q != encoded.npos && (f == encoded.npos || q < f)) out.query = std::string();
  }
  auto href = part(url.get(), CURLUPART_URL);
  out.href = href.value_or(encoded);
  return out;
}

std::uint16_t effective_port(const ParsedUrl& url) {
  if (url.port) return *url.port;
  if (url.scheme == "http" || url.scheme == "ws") return 80;
  if (url.scheme == "https" || url.scheme == "wss") return 443;
  if (url.scheme == "ftp") return 21;
  return 443;
}

std::string mask_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == url.npos) return fmt::format("<address of {} bytes>", url.size());
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  std::string_view host = url.substr(authority, authority_end - authority);
  // Cuts at the last "@", so that user information which itself contains an "@" is dropped whole.
  if (const auto at = host.rfind('@'); at != host.npos) host.remove_prefix(at + 1);
  const auto path_end = std::min(url.find_first_of("?#", authority_end), url.size());
  return fmt::format("{}://{} (path {} bytes)", url.substr(0, scheme_end), host, path_end - authority_end);
}

}  // namespace varnox::commands
