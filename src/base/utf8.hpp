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

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

// One code point read without checking it, for orderings and matches that
// must place every byte string: a lead byte takes the bytes it announces,
// and a stray byte, or a lead whose sequence the text cuts, reads as its own
// value. Inline: a first save point matches every component of a million
// paths through it.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
inline CodePoint loose_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (lead < 0xc0 || at + length > text.size()) return {lead, 1};
  char32_t value = length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  return {value, length};
}

// The text with each maximal subpart of an invalid sequence replaced by one
// U+FFFD (the standard's recommended practice, and the browsers'), so names
// and messages read alike wherever they are shown or hashed.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::base
