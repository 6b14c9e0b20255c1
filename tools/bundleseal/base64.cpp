#include "base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace bundleseal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecodeTable = make_decode_table();

std::uint8_t symbol_value(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

std::unexpected<std::string> invalid_symbol(char c, std::size_t offset) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), offset));
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : kPad;
    out += n > 2 ? kAlphabet[group & 63] : kPad;
  }
  return out;
}

// The checks run in a fixed order so that each malformed text gets the same
// description every time: a stray trailing byte first (the usual pasted line
// feed), then every symbol before the last group, then the last group with
// its padding, then unused bits in its final symbol.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1 && text.back() != kPad && symbol_value(text.back()) == kInvalid)
    return invalid_symbol(text.back(), len - 1);

  // The last group, complete or not, may hold padding and is decoded apart.
  std::size_t body = len - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = symbol_value(text[i + k]);
      if (v == kInvalid) return invalid_symbol(text[i + k], i + k);
      group = (group << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    char c = text[body + k];
    if (c == kPad) {
      // Padding can only follow two or three symbols of a group.
      if (k < 2) return invalid_symbol(c, body + k);
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    if (pad_count > 0) return invalid_symbol(kPad, body + first_pad);
    std::uint8_t v = symbol_value(c);
    if (v == kInvalid) return invalid_symbol(c, body + k);
    last_symbol = c;
    morsels[morsel_count++] = v;
  }

  if (len > 0 && morsel_count < 2)
    return fail(fmt::format("Invalid input length: {}", body + morsel_count));
  if ((pad_count + morsel_count) % 4 != 0) return fail("Invalid padding");

  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused_bits = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((tail & unused_bits) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.",
                            static_cast<unsigned char>(last_symbol), body + morsel_count - 1));
  for (std::size_t i = 0; i < tail_bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(tail >> (24 - 8 * i)));
  return out;
}

}  // namespace bundleseal
