#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base {

// Two lowercase hex digits per byte, most significant first: the form every
// stored digest, identifier and temporary name takes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Whether every character is a lowercase hex digit (an empty text is): the
// form identifiers are written in and must be read back in.
bool is_lower_hex(std::string_view text);

}  // namespace corvane::base
