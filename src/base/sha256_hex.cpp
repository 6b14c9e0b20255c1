/*
 * Hashes a byte range with one OpenSSL call and hex-encodes the digest; the text overload only
 * reinterprets its characters and forwards.
 */
#include "base/sha256_hex.hpp"

#include "base/hex.hpp"

#include <openssl/evp.h>

namespace corvane::base {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  // Only the `length` bytes written are encoded, 32 for SHA-256.
  return hex_encode(std::span(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::base
