/*
 * Builds the manifest text from two file digests, loads the Ed25519 key from the environment and
 * signs with OpenSSL. The caller digests the files, passes the digests to build_manifest and signs
 * the resulting bytes exactly as they stand. OpenSSL failures come back as text taken from its
 * error queue, and the caller has to erase the key it receives.
 */
#include "signing.hpp"

#include "base/base64.hpp"
#include "base/sha256_hex.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace bundleseal {
namespace {

constexpr char kKeyVariable[] = "CORVANE_BUNDLESEALING_KEY";

// Reports the oldest queued error and drops the rest, so that a later failure does not pick up a
// stale one.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  std::string hex = corvane::base::sha256_hex(bytes);
  // A digest is never empty, so an empty string can only mean that hashing failed.
  if (hex.empty()) return fail(openssl_error());
  return hex;
}

std::string build_manifest(const std::string& plugin_toml_digest, const std::string& main_wasm_digest) {
  // Doubled braces print as single ones. The digests are hexadecimal and need no JSON escaping; an
  // added space or a swapped key would change the signed bytes.
  return fmt::format(R"({{"plugin.toml":"{}","main.wasm":"{}"}})", plugin_toml_digest,
                     main_wasm_digest);
}

Result<SigningKey> signing_key_from_environment() {
  const char* raw = std::getenv(kKeyVariable);
  // A value that is not UTF-8 is reported in the same way as an unset one.
  if (raw == nullptr || !corvane::base::is_valid_utf8(raw))
    return fail(fmt::format("environment variable {} is not set", kKeyVariable));

  auto decoded = corvane::base::base64_decode(corvane::base::trim_white_space(raw));
  if (!decoded) return fail(fmt::format("{} is not valid base64: {}", kKeyVariable, decoded.error()));
  SigningKey key{};
  bool right_size = decoded->size() == key.size();
  // Copying only on an exact match keeps a longer value from running past the 32-byte array. The
  // decoded buffer is erased in both cases before the size error is returned.
  if (right_size) std::copy(decoded->begin(), decoded->end(), key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!right_size) return fail(fmt::format("{} must decode to exactly 32 bytes", kKeyVariable));
  return key;
}

Result<Signature> sign_ed25519(const SigningKey& key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return fail(openssl_error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. For the same reason the message is
  // signed in one call, not fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return fail(openssl_error());
  Signature signature{};
  // Goes in as the room available and comes back as the length written.
  std::size_t signature_len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &signature_len, message.data(), message.size()) != 1)
    return fail(openssl_error());
  if (signature_len != signature.size()) return fail("unexpected Ed25519 signature length");
  return signature;
}

}  // namespace bundleseal
