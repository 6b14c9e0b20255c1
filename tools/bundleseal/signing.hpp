#pragma once
// The signed manifest of a plugin and its Ed25519 signature.
#include "result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bundleseal {

using SigningKey = std::array<std::uint8_t, 32>;  // the Ed25519 seed
using Signature = std::array<std::uint8_t, 64>;

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);

// The exact bytes the application rebuilds and checks: compact JSON with the
// digest of plugin.toml first, then that of main.wasm.
std::string build_manifest(const std::string& plugin_toml_digest, const std::string& main_wasm_digest);

// The signing key from CORVANE_BUNDLESEALING_KEY, trimmed and decoded.
Result<SigningKey> signing_key_from_environment();

Result<Signature> sign_ed25519(const SigningKey& key, std::span<const std::uint8_t> message);

}  // namespace bundleseal
