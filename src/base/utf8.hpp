#pragma once
// Well-formed UTF-8 as the Unicode standard defines it: no stray or missing
// continuation bytes, overlong forms, surrogates or values above U+10FFFF.
// Offsets are std::size_t throughout, so a text of any length is read whole.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::base {

// One step of decoding at `at` (< text.size()). A valid sequence gives its
// scalar value and length; an invalid one gives the length of its maximal
// subpart (at least 1): the bytes that one U+FFFD stands for.
struct Utf8Step {
  char32_t scalar = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Step next_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The text with each maximal subpart of an invalid sequence replaced by one
// U+FFFD (the standard's recommended practice, and the browsers'), so names
// and messages read alike wherever they are shown or hashed.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::base
