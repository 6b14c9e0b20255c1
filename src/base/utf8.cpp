/*
 * Decodes, checks, writes and repairs UTF-8. `next_utf8` alone judges validity; `is_valid_utf8`
 * and `lossy_utf8` walk a text by the lengths it returns, which are at least 1 even for a bad
 * byte, so both loops end. `append_utf8` goes the other way and does not check its scalar.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace corvane::base {

Utf8Step next_utf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t trailing = 0;
  char32_t scalar = 0;
  // The second byte's range is narrowed where the lead alone would allow an
  // overlong form, a surrogate or a value past U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    // On failure k counts the lead and the trailing bytes accepted, not the byte that broke the
    // sequence: E2 82 41 gives 2, and 41 is then read afresh.
    if (at + k >= text.size()) return {0, k, false};
    const std::uint8_t next = byte(at + k);
    if (next < low || next > high) return {0, k, false};
    scalar = (scalar << 6) | (next & 0x3F);
    // The narrowed range holds for the second byte only.
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, trailing + 1, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Utf8Step step = next_utf8(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
    return;
  }
  char bytes[4];
  std::size_t length = scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
  // Filled from the last byte back, six bits at a time, until only the lead's bits remain: U+20AC
  // gives AC, then 82, and the 2 left over makes E2.
  for (std::size_t i = length - 1; i > 0; --i, scalar >>= 6) bytes[i] = static_cast<char>(0x80 | (scalar & 0x3F));
  static constexpr unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(leads[length] | scalar);
  out.append(bytes, length);
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Step step = next_utf8(bytes, at);
    if (step.valid)
      out.append(bytes.substr(at, step.length));
    else
      out.append(replacement);
    at += step.length;
  }
  return out;
}

}  // namespace corvane::base
