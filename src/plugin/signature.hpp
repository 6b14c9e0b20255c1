#pragma once
// The signed manifest of a plugin and its Ed25519 signature: the digests of
// `plugin.toml` and `main.wasm` in compact JSON, signed by the publisher.

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

// {"plugin.toml":"<digest>","main.wasm":"<digest>"}, always 161 bytes.
std::string build_plugin_manifest(std::string_view plugin_toml_digest, std::string_view main_wasm_digest);

// Standard base64 with required padding and no stray bits.
// Error: "invalid base64: {}".
ErrorOr<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The signature text trimmed of Unicode white space, then decoded.
ErrorOr<std::vector<std::uint8_t>> decode_signature_file(std::string_view text);

// A verifying key from the built-in base64 text. Errors: "invalid base64: {}",
// "the embedded plugin signing public key is malformed",
// "the embedded plugin signing public key is invalid: {}".
struct PublicKey {
  std::vector<std::uint8_t> raw;  // 32 bytes
};
ErrorOr<PublicKey> decode_public_key(std::string_view base64_text);

bool verify_ed25519(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace corvane::plugin
