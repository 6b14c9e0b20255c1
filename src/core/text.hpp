#pragma once
// Unicode-aware text helpers for user-entered texts (patterns, names); their
// trimming is base's (`base/white_space.hpp`). Texts are UTF-8; a byte that
// is not part of a valid sequence counts as one character and lower-cases to
// U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Full Unicode lower-casing, independent of any language's special rules.
std::string to_lower(std::string_view text);

// The number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);

}  // namespace corvane
