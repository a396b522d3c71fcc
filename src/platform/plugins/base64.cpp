/*
 * Wraps OpenSSL's block coder, sizing each buffer beforehand and trimming the result to its true
 * length.
 */
#include "platform/plugins/base64.hpp"

#include <openssl/evp.h>

namespace varnox::platform {

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8. The
  // encoder also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Err("invalid base64: length is not a multiple of 4");
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Err("invalid base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // For "TQ==" the decoder reports 3 bytes, and the two padding marks bring that down to 1.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace varnox::platform
