#pragma once
// Signatures of update packages: Ed25519 in the minisign text form. A public
// key is the base64 of two lines (a comment, then base64 of "Ed", an 8-byte
// key id and the 32-byte key); a signature is the base64 of four lines (a
// comment, base64 of the algorithm, the key id and the 64-byte signature, a
// trusted comment, and a signature over the first signature and that
// comment). Algorithm "Ed" signs the package itself, "ED" its BLAKE2b-512
// hash. Every failure's text starts with "signature verification failed".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace varnox::platform {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the configured key (base64 of the two-line text).
Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text);

// Verifies `data` against the signature text of the manifest (base64 of the
// four-line text) with `key`.
VoidResult verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                   std::string_view data);

}  // namespace varnox::platform
