/*
 * Checks, repairs and trims UTF-8 text. All three public functions step through the bytes with
 * decode_at, which reports a character or an invalid sequence together with the number of bytes it
 * covers. That length is at least 1, so the forward loops always advance.
 */
#include "utf8.hpp"

#include <cstdint>

namespace bundleseal {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for an invalid sequence, the bytes it replaces
  bool valid;
};

// Reads one character at `pos`, following the well-formed byte ranges of
// the Unicode standard (no overlong forms, surrogates or values past
// U+10FFFF).
Decoded decode_at(std::string_view s, std::size_t pos) {
  // `pos` must lie inside `s`, since the lead byte is read without a check.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  // The range allowed for the next byte. Some leads narrow it for the second byte only: E0 needs
  // A0 or more, as E0 80 to E0 9F would be overlong, and ED stops at 9F, short of the surrogates.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t k = 1; k <= need; ++k) {
    // The length k covers the bytes accepted so far but not the one that failed, which is then
    // read afresh: E3 80 41 gives an invalid sequence of 2 bytes, then "A".
    if (pos + k >= s.size()) return {0, k, false};
    std::uint8_t b = byte(pos + k);
    if (b < lo || b > hi) return {0, k, false};
    // Each byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one invalid byte turns into three, so the result can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode_at(bytes, pos);
    if (d.valid)
      out.append(bytes.substr(pos, d.length));
    else
      out.append("\xEF\xBF\xBD");
    pos += d.length;
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back to the lead byte of the last character. The decoded length must end exactly at
    // `end`, so a space followed by a stray 0x80 is not taken for a trailing space.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    Decoded d = decode_at(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace bundleseal
