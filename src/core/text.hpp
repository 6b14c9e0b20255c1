#pragma once
// Unicode-aware text helpers for user-entered texts (patterns, names). Texts
// are UTF-8; a byte that is not part of a valid sequence counts as one
// character, is never white space and lower-cases to U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Without leading and trailing characters of the Unicode White_Space
// property (which includes U+00A0, U+3000 and the line separators).
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing, independent of any language's special rules.
std::string to_lower(std::string_view text);

// The number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);

}  // namespace corvane
