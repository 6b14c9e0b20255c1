#include "plugin/signature.hpp"

#include "core/text.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace corvane::plugin {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPtr make_key(const PublicKey& key) {
  return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

std::string build_plugin_manifest(std::string_view plugin_toml_digest, std::string_view main_wasm_digest) {
  return fmt::format(R"({{"plugin.toml":"{}","main.wasm":"{}"}})", plugin_toml_digest, main_wasm_digest);
}

ErrorOr<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid base64: invalid input length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    std::size_t padding = 0;
    if (last) padding = (text[at + 3] == '=') + (text[at + 3] == '=' && text[at + 2] == '=');
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t pos = at + i;
      if (i >= 4 - padding) {
        group <<= 6;
        continue;
      }
      int value = base64_value(text[pos]);
      if (value < 0) return fail(fmt::format("invalid base64: invalid symbol {:#04x} at offset {}", static_cast<unsigned char>(text[pos]), pos));
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // The bits below the last symbol that no byte takes must be zero.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
      return fail(fmt::format("invalid base64: invalid last symbol at offset {}", at + 3 - padding));
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

ErrorOr<std::vector<std::uint8_t>> decode_signature_file(std::string_view text) {
  return decode_base64(trim_white_space(text));
}

ErrorOr<PublicKey> decode_public_key(std::string_view base64_text) {
  auto raw = TRY(decode_base64(trim_white_space(base64_text)));
  if (raw.size() != 32) return fail("the embedded plugin signing public key is malformed");
  PublicKey key{std::move(raw)};
  if (!make_key(key)) return fail("the embedded plugin signing public key is invalid: not an Ed25519 public key");
  return key;
}

bool verify_ed25519(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  KeyPtr pkey = make_key(key);
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context || signature.size() != 64) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace corvane::plugin
