#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). The decoder is strict:
// it refuses missing or extra padding and non-zero bits after the last
// byte, so every byte string has exactly one accepted text. Its refusals
// are fixed texts that reach the page inside other messages.

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Faults: "Invalid symbol {byte}, offset {offset}.", "Invalid input length:
// {length}", "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
ErrorOr<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace corvane
