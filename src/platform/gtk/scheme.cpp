/*
 * Serves a GResource bundle to WebKit under a custom URI scheme, with a content security policy on
 * each file served. register_app_scheme reads the bundle's script hashes, builds the policy once
 * and stores it in a SchemeData that later requests share. For a request, handle_request
 * normalises the path, looks up the bytes under the prefix and answers with them, their type and
 * the policy. A refused path and a missing file get the same "not found" error.
 */
#include "platform/gtk/scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/gtk/gobject_ptr.hpp"

namespace varnox::platform {
namespace {

// The bundle's list of the inline scripts it ships, by hash (written by its
// build from the finished pages).
constexpr const char* kInlineScriptHashesFile = "inline-script-hashes.txt";

struct SchemeData {
  std::string prefix;
  GResource* resource;
  std::string policy;
};

// A null resource means the process-wide registered resources. The result is null when nothing
// exists at the path; the lookup's own error is not kept.
GBytesPtr lookup(GResource* resource, const std::string& path) {
  return GBytesPtr(resource ? g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                            : g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

// "sha256-" and the base64 of 32 bytes, nothing else: a line of the list can
// add one script's hash to the policy, never a keyword or a directive.
bool is_script_hash(std::string_view token) {
  constexpr std::string_view kAlgorithm = "sha256-";
  constexpr std::size_t kBase64Length = 44;  // 32 bytes, one '=' of padding
  // The token must be exactly 7 + 44 = 51 characters, so a line that ends in a carriage return has
  // 52 and is left out. The alphabet check below covers the 43 characters before the padding,
  // which keeps quotes, spaces and semicolons out of the policy.
  if (token.size() != kAlgorithm.size() + kBase64Length || token.substr(0, kAlgorithm.size()) != kAlgorithm) return false;
  const std::string_view digest = token.substr(kAlgorithm.size());
  if (digest.back() != '=') return false;
  return digest.substr(0, kBase64Length - 1).find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string_view::npos;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void handle_request(WebKitURISchemeRequest* request, gpointer user_data) noexcept {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A null path counts as "" and so gives index.html; an empty result means the path was refused.
  // With prefix "/app", a request for "/js/a.js" looks up "/app/js/a.js".
  const std::string relative = resource_relative_path(raw_path ? raw_path : "");
  if (relative.empty()) return finish_not_found(request);

  const std::string full = data->prefix + "/" + relative;
  GBytesPtr bytes = lookup(data->resource, full);
  if (!bytes) return finish_not_found(request);

  const gsize size = g_bytes_get_size(bytes.get());
  // The stream holds its own reference to the bytes, so they outlive this function while WebKit
  // reads them.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  const std::string mime(mime_type_for(relative));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // These headers replace the response's, so the type goes in here as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", data->policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void free_scheme_data(gpointer data) noexcept { delete static_cast<SchemeData*>(data); }

}  // namespace

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  // Pages may talk to the core's control API on loopback; nothing else leaves
  // the page except through the backend's scoped services. Scripts come from
  // the bundle's files, and inline only those of its own pages, by hash.
  std::string script_src = "'self'";
  for (const auto& hash : script_hashes) {
    if (is_script_hash(hash)) script_src += " '" + hash + "'";
  }
  // base-uri does not fall back to default-src, so it has to be named here. frame-src and
  // object-src would fall back to 'self', and 'none' narrows them.
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; "
         "frame-src 'none'; object-src 'none'; base-uri 'self'";
}

std::vector<std::string> bundle_script_hashes(GResource* resource, const std::string& prefix) {
  std::vector<std::string> hashes;
  GBytesPtr bytes = lookup(resource, prefix + "/" + kInlineScriptHashesFile);
  if (!bytes) return hashes;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string_view text(data, size);
  while (!text.empty()) {
    // Without a final newline, find gives npos and min turns that into the rest of the text. For
    // "a\n\nb" the steps take "a", skip the empty line, then take "b"; the second min keeps
    // remove_prefix within the text when no newline follows.
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) hashes.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return hashes;
}

std::string_view mime_type_for(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // The match is on the end of the name and is case-sensitive, so "a.PNG" gets the fallback type.
  // No listed extension is a suffix of another, so the order of the table does not matter.
  for (const auto& [extension, type] : kTypes) {
    if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension) return type;
  }
  return "application/octet-stream";
}

std::string resource_relative_path(std::string_view request_path) {
  std::string out;
  std::size_t pos = 0;
  // Each round takes one segment, and pos ends one past the size, which stops the loop.
  // "/a//./b.js" gives "a/b.js", and "/" has only empty segments and gives "index.html". "/a/../b"
  // is refused rather than resolved, and so is any name holding a percent sign, even "/a%20b.js".
  while (pos <= request_path.size()) {
    std::size_t next = request_path.find('/', pos);
    if (next == std::string_view::npos) next = request_path.size();
    std::string_view segment = request_path.substr(pos, next - pos);
    pos = next + 1;
    if (segment.empty() || segment == ".") continue;
    // Percent-encoded or literal traversal and NULs are refused outright.
    if (segment == ".." || segment.find('%') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos || segment.find('\0') != std::string_view::npos)
      return {};
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out.empty() ? std::string("index.html") : out;
}

void register_app_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& prefix,
                         GResource* resource) {
  // The context owns this data and frees it through free_scheme_data. The resource is kept as a
  // bare pointer with no added reference, so a non-null one must stay alive as long as the scheme
  // can be requested.
  auto* data = new SchemeData{prefix, resource, content_security_policy(bundle_script_hashes(resource, prefix))};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request, data, free_scheme_data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace varnox::platform
