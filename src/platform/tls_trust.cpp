#include "platform/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace varnox::platform {
namespace {

// libcurl calls this once it has loaded the system bundle into the context.
extern "C" CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) noexcept {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_file(path->c_str(), "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already there is no error worth failing on
    X509_free(cert);
  }
  BIO_free(bio);
  // The read loop ends on the "no start line" error, and a duplicate adds one;
  // clear them so they do not surface later as the reason of a TLS failure.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

void trust_extra_ca(CURL* handle, const std::optional<std::string>& ca_file) {
  if (!ca_file || ca_file->empty()) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &*ca_file);
}

}  // namespace varnox::platform
