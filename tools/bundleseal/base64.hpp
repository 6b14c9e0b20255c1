#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). The decoder is strict on
// purpose: a signing key that is even slightly off must be refused rather
// than silently turned into a different key.
#include "result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundleseal {

std::string encode_base64(std::span<const std::uint8_t> bytes);

// Padding is required and the last symbol may carry no unused bits. The error
// is one of "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding", offsets
// counting from 0 in `text`.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace bundleseal
