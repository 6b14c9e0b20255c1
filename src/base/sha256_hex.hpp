#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base {

// The SHA-256 digest as 64 lowercase hex digits. Empty only when the crypto
// library cannot run at all (no memory for its context): no recorded digest
// equals that, so a comparison refuses rather than passes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::base
