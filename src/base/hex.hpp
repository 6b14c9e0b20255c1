#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::base {

// Two lowercase hex digits per byte, most significant first: the form every
// stored digest, identifier and temporary name takes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace corvane::base
