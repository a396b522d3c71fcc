#pragma once
// The extra CA file (endpoint "extra_ca_file") is trusted in addition to the
// system's store by every HTTPS client, so that a private or test CA works
// without losing the public ones. libcurl's CAINFO would replace the system
// bundle instead, hence the SSL context hook.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace varnox::platform {

// Adds the certificates of `ca_file` to the trust store of every TLS
// connection `handle` makes. `ca_file` must outlive the handle's transfers;
// nothing is set when it is empty. A file that cannot be read fails the
// connection (CURLE_SSL_CACERT_BADFILE) rather than silently trusting less.
void trust_extra_ca(CURL* handle, const std::optional<std::string>& ca_file);

}  // namespace varnox::platform
