#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::base {

// Decimal texts of stored names, metadata and times. Unsigned: an optional
// "+", then digits, at most `max`. Signed: an optional "+" or "-", then
// digits that fit 64 bits. Anything else (no digits, other characters,
// overflow) is none.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace corvane::base
