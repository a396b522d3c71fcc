/*
 * Generates an Ed25519 pair in memory and writes its public key and signatures in the minisign
 * text layout, with one more layer of base64 around the whole text. The constructor must succeed
 * before anything else is usable, as it fills the key and the id that the public key text and the
 * signatures both carry. Signing goes through raw_sign() twice: first over the data or its digest,
 * then over that signature joined to the trusted comment.
 */
#pragma once
// A fresh Ed25519 signing key made for one test run, producing the public
// key and signature texts the updater reads (nothing is kept on disk).
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/plugins/base64.hpp"

namespace varnox::testing {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
      throw std::runtime_error("key generation failed");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    // The id is the bytes 0x10 to 0x17 in every instance, so two keys made here differ in their
    // key bytes but not in their id.
    for (std::size_t i = 0; i < key_id_.size(); ++i) key_id_[i] = static_cast<char>(0x10 + i);
  }

  // base64 of "untrusted comment: ...\n" + base64("Ed" + key id + public key) + "\n".
  std::string public_key_text() const {
    std::string raw(32, '\0');
    // OpenSSL reads this as the buffer's capacity and writes back the length used. A raw Ed25519
    // public key has 32 bytes.
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    const std::string blob = "Ed" + std::string(key_id_.data(), key_id_.size()) + raw;
    return platform::base64_encode("untrusted comment: test public key\n" + platform::base64_encode(blob) + "\n");
  }

  // The manifest's signature of `data`: "ED" (hashed) or "Ed" (plain).
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1769860800\tfile:varnox.deb") const {
    std::string message = data;
    // The hashed form signs the 64-byte BLAKE2b-512 digest instead of the data, and the tag "ED"
    // in the blob tells the reader so.
    if (prehashed) {
      std::string digest(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &n, EVP_blake2b512(),
                 nullptr);
      message = digest;
    }
    const std::string signature = raw_sign(message);
    // Two tag bytes, eight id bytes and 64 signature bytes make a blob of 74.
    const std::string blob = std::string(prehashed ? "ED" : "Ed") + std::string(key_id_.data(), 8) + signature;
    // This second signature ties the trusted comment to the first one, so neither can be exchanged
    // alone.
    const std::string global = raw_sign(signature + trusted);
    return platform::base64_encode("untrusted comment: signature from test key\n" + platform::base64_encode(blob) +
                                   "\ntrusted comment: " + trusted + "\n" + platform::base64_encode(global) + "\n");
  }

  std::string raw_sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string out(64, '\0');
    std::size_t length = out.size();
    // Ed25519 does its own hashing, so no digest may be named, and the message has to be signed in
    // one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  // Makes the class movable but not copyable, with a single owner for the OpenSSL key.
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<char, 8> key_id_{};
};

}  // namespace varnox::testing
