/*
 * Checks that a package was signed by the holder of a configured Ed25519 key.
 * parse_update_public_key() produces the key, and verify_update_signature() uses it twice: on the
 * package or its hash, then on the first signature joined with the trusted comment. Both functions
 * unwrap two layers of base64, the outer one giving lines of text and the inner ones giving binary
 * fields at fixed offsets. The first failed step returns an error, so success means that both
 * signatures matched. No state is kept between calls.
 */
#include "platform/plugins/updater_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/plugins/base64.hpp"

namespace varnox::platform {
namespace {

constexpr std::string_view kFailed = "signature verification failed";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

template <class... Args>
tl::unexpected<std::string> failed(fmt::format_string<Args...> format, Args&&... args) {
  // The detail is formatted first and then passed as an argument, so braces in its text are not
  // read as placeholders.
  return tl::unexpected(fmt::format("{}: {}", kFailed, fmt::format(format, std::forward<Args>(args)...)));
}

// The text's lines, a trailing carriage return dropped from each.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, but an empty line in the middle is kept: "a\nb\n" gives
  // two lines, "a\n\nb" gives three.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const UpdatePublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes to
  // a single EVP_DigestVerify() call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch and an OpenSSL error both count as not verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1)
    return failed("cannot hash the package");
  // The buffer starts at OpenSSL's largest digest size and is cut to the length actually written,
  // 64 bytes for BLAKE2b-512.
  digest.resize(length);
  return digest;
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return failed("the public key is not base64: {}", text.error());
  auto lines = split_lines(*text);
  if (lines.size() < 2) return failed("the public key is not a two-line key text");
  auto blob = base64_decode(lines[1]);
  // 42 is 2 + 8 + 32: bytes 0-1 hold "Ed", 2-9 the key id, 10-41 the key. The exact size is what
  // keeps the two copies below inside their arrays.
  if (!blob || blob->size() != 42 || blob->compare(0, 2, "Ed") != 0)
    return failed("the public key is not an Ed25519 key");
  UpdatePublicKey key;
  std::copy(blob->begin() + 2, blob->begin() + 10, key.key_id.begin());
  std::copy(blob->begin() + 10, blob->end(), key.key.begin());
  return key;
}

VoidResult verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                   std::string_view data) {
  auto text = base64_decode(signature_base64);
  if (!text) return failed("the signature is not base64: {}", text.error());
  auto lines = split_lines(*text);
  if (lines.size() < 4) return failed("the signature text is incomplete");
  auto blob = base64_decode(lines[1]);
  // 74 is 2 + 8 + 64: algorithm, key id, signature. The check makes the fixed offsets used below
  // valid.
  if (!blob || blob->size() != 74) return failed("the signature is malformed");
  const std::string algorithm = blob->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return failed("unsupported signature algorithm");
  // The blob holds chars, the key id bytes: compare them as bytes, or every
  // id byte of 0x80 and above (signed char) would differ.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), blob->begin() + 2,
                  [](std::uint8_t id, char signed_id) { return id == static_cast<std::uint8_t>(signed_id); }))
    return failed("the package was signed with another key");
  const std::string signature = blob->substr(10);

  std::string message;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return tl::unexpected(digest.error());
    message = std::move(*digest);
  } else {
    message = std::string(data);
  }
  if (!ed25519_verify(key, signature, message)) return failed("the package does not match its signature");

  // The trusted comment is signed too, so it cannot be swapped.
  if (lines[2].rfind(kTrustedPrefix, 0) != 0) return failed("the trusted comment is missing");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return failed("the trusted comment signature is malformed");
  // The signed bytes are the raw 64-byte signature followed by the comment without its prefix. For
  // "trusted comment: v2" that is 64 + 2 = 66 bytes.
  const std::string signed_comment = signature + lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verify(key, *global, signed_comment)) return failed("the trusted comment does not match");
  return {};
}

}  // namespace varnox::platform
