#pragma once
// Serves the embedded interface under the application's own URI scheme.
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GResource GResource;

namespace varnox::platform {

// The MIME type for a file name, by its extension.
std::string_view mime_type_for(std::string_view path) noexcept;

// Normalises a request path to a resource-relative path ("index.html" for
// "/"); empty when the path tries to leave the root or is malformed.
std::string resource_relative_path(std::string_view request_path);

// Registers `scheme` on the context, serving files of `resource` (or the
// global resources when null) under `prefix`.
void register_app_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& prefix,
                         GResource* resource);

}  // namespace varnox::platform
