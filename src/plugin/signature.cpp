/*
 * Builds the text a plugin signature covers, decodes base64 keys and signatures, and checks
 * Ed25519 signatures through OpenSSL. The outputs of decode_public_key and decode_signature_file
 * are what verify_ed25519 takes along with the signed message. Decoding reports why it failed,
 * while verification answers only true or false.
 */
#include "plugin/signature.hpp"

#include "base/base64.hpp"
#include "base/white_space.hpp"

#include <openssl/evp.h>

#include <memory>

namespace corvane::plugin {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Null when OpenSSL does not accept the bytes; both callers test for that.
KeyPtr make_key(const PublicKey& key) {
  return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
}

}  // namespace

std::string build_plugin_manifest(std::string_view plugin_toml_digest, std::string_view main_wasm_digest) {
  // Doubled braces are fmt's escape for single ones. The 33 fixed bytes and two 64-character
  // digests make 161. Key order and spacing are part of the signed message, so changing either
  // breaks existing signatures.
  return fmt::format(R"({{"plugin.toml":"{}","main.wasm":"{}"}})", plugin_toml_digest, main_wasm_digest);
}

// The plugin layer names its faults in its own words, which the install
// dialog shows; only a text whose length is a whole number of groups reaches
// the decoder's symbol checks.
ErrorOr<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail_without_code(fmt::format("invalid base64: invalid input length {}", text.size()));
  auto decoded = base::base64_decode_checked(text);
  if (decoded) return std::move(*decoded);
  const base::Base64Fault& fault = decoded.error();
  if (fault.kind == base::Base64Fault::Kind::invalid_symbol)
    return fail_without_code(fmt::format("invalid base64: invalid symbol {:#04x} at offset {}", fault.symbol, fault.offset));
  if (fault.kind == base::Base64Fault::Kind::invalid_last_symbol)
    return fail_without_code(fmt::format("invalid base64: invalid last symbol at offset {}", fault.offset));
  return fail_without_code(fmt::format("invalid base64: {}", base::base64_fault_text(fault)));
}

ErrorOr<std::vector<std::uint8_t>> decode_signature_file(std::string_view text) {
  return decode_base64(base::trim_white_space(text));
}

ErrorOr<PublicKey> decode_public_key(std::string_view base64_text) {
  auto raw = TRY(decode_base64(base::trim_white_space(base64_text)));
  if (raw.size() != 32) return fail_without_code("the embedded plugin signing public key is malformed");
  PublicKey key{std::move(raw)};
  // The key is built only as a test and dropped; verify_ed25519 builds its own from the raw bytes.
  if (!make_key(key)) return fail_without_code("the embedded plugin signing public key is invalid: not an Ed25519 public key");
  return key;
}

bool verify_ed25519(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  KeyPtr pkey = make_key(key);
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context || signature.size() != 64) return false;
  // No digest is named because Ed25519 does its own hashing, and OpenSSL requires null here.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative value on errors, which would count as
  // true.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace corvane::plugin
