/*
 * Trims, lower-cases and counts UTF-8 text through ICU, one code point at a time rather than by
 * bytes. Lengths and offsets are ICU's 32-bit signed ones, so a text must stay below 2 GiB.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace corvane {
namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// ASCII answered here: the engine's lines are trimmed a million at a time.
bool is_white_space(UChar32 c) {
  if (c >= 0 && c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  // ICU's macros give a negative value for an invalid byte; it is not white space, so trimming
  // stops there.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_white_space(c)) break;
    start = next;
  }
  std::int32_t end = length;
  // Walks back no further than start. For "  ab " start is 2 and end becomes 4; a text of white
  // space alone gives an empty view.
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string to_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps "I" lower-casing to "i" even on a Turkish system.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::size_t count_scalars(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t at = 0; at < length; ++count) {
    UChar32 c;
    // Moves on by at least one byte even on invalid input, so the loop ends.
    U8_NEXT(s, at, length, c);
  }
  return count;
}

}  // namespace corvane
