#pragma once
// Serves the embedded interface under the application's own URI scheme.
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GResource GResource;

namespace varnox::platform {

// The MIME type for a file name, by its extension.
std::string_view mime_type_for(std::string_view path) noexcept;

// Normalises a request path to a resource-relative path ("index.html" for
// "/"); empty when the path tries to leave the root or is malformed.
std::string resource_relative_path(std::string_view request_path);

// The content security policy every page is served with. Inline scripts are
// refused but for those named by `script_hashes` ("sha256-<base64>" each;
// anything else in the list is left out).
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// The lines that the bundle under `prefix` of `resource` (or of the global
// resources when null) lists in its "inline-script-hashes.txt", one hash a
// line; none when it lists none. The policy above admits only bare hashes.
std::vector<std::string> bundle_script_hashes(GResource* resource, const std::string& prefix);

// Registers `scheme` on the context, serving files of `resource` (or the
// global resources when null) under `prefix`, with the policy that admits
// the bundle's own inline scripts.
void register_app_scheme(WebKitWebContext* context, const std::string& scheme, const std::string& prefix,
                         GResource* resource);

}  // namespace varnox::platform
