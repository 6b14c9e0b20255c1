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

// Well-formed UTF-8 only: no stray or missing continuation bytes, overlong
// forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// A double-quoted JSON string: `"` and `\` escaped, \b \f \n \r \t, other
// control characters as \u00xx, every other byte unchanged. The bytes a json
// value's dump gives for a string of well-formed UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane
