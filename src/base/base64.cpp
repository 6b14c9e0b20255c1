/*
 * Writes bytes as padded base64 and reads them back strictly. The decoder takes every group but
 * the last in a plain loop, then gathers the last one separately, because only there may padding
 * stand. It stops at the first fault its checks meet and answers the kind and place; base64_decode
 * wraps it and turns that fault into text.
 */
#include "base/base64.hpp"

#include <array>

namespace corvane::base {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xff;
constexpr char pad = '=';

// Built at compile time. Symbols map to 0 to 63, so 0xff cannot be mistaken for a value. The pad
// character is not in the alphabet and stays invalid here, which is how padding before the last
// group gets refused.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

std::uint8_t symbol_value(char c) { return decode_table[static_cast<unsigned char>(c)]; }

std::unexpected<Base64Fault> invalid_symbol(std::size_t offset, char c) {
  return std::unexpected(Base64Fault{Base64Fault::Kind::invalid_symbol, offset, static_cast<std::uint8_t>(c)});
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the group with zeros below. The single byte
    // 0x4d yields the values 19 and 16, so the text is "TQ==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : pad;
    out += pad;
  }
  return out;
}

std::string base64_fault_text(const Base64Fault& fault) {
  switch (fault.kind) {
    case Base64Fault::Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(fault.symbol) + ", offset " + std::to_string(fault.offset) + ".";
    case Base64Fault::Kind::invalid_length: return "Invalid input length: " + std::to_string(fault.offset);
    case Base64Fault::Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(fault.symbol) + ", offset " + std::to_string(fault.offset) + ".";
    case Base64Fault::Kind::invalid_padding: break;
  }
  return "Invalid padding";
}

std::expected<std::vector<std::uint8_t>, Base64Fault> base64_decode_checked(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t remainder = length % 4;
  if (remainder == 1 && text.back() != pad && symbol_value(text.back()) == invalid)
    return invalid_symbol(length - 1, text.back());

  // Every complete group but the last one is plain data.
  std::size_t body = length - remainder;
  // When the length is a multiple of four, the last complete group may hold padding and is left to
  // the second loop. A length of 8 gives a body of 4; a length of 6 has a body of 4 already.
  if (remainder == 0 && body >= 4) body -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t value = symbol_value(text[i + j]);
      if (value == invalid) return invalid_symbol(i + j, text[i + j]);
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < length; ++i) {
    char c = text[i];
    if (c == pad) {
      // Padding may only follow at least two symbols of the last group.
      if (i - body < 2) return invalid_symbol(i, c);
      if (padding_count == 0) first_padding = i;
      ++padding_count;
      continue;
    }
    // A symbol after padding means the padding came too early, so the fault names the first pad:
    // "AA=A" is refused at offset 2.
    if (padding_count > 0) return invalid_symbol(first_padding, pad);
    std::uint8_t value = symbol_value(c);
    if (value == invalid) return invalid_symbol(i, c);
    morsels[morsel_count++] = value;
    last_symbol = c;
  }
  // One symbol carries six bits, too few for a byte. "AAAAA" ends here with the length 5, while
  // empty text passes and decodes to no bytes.
  if (length > 0 && morsel_count < 2)
    return std::unexpected(Base64Fault{Base64Fault::Kind::invalid_length, body + morsel_count});
  // The last group must be filled to four with padding, so "AAA" is refused although its symbols
  // hold two whole bytes.
  if ((padding_count + morsel_count) % 4 != 0) return std::unexpected(Base64Fault{Base64Fault::Kind::invalid_padding});

  // The symbols are packed from the top bit down, and absent ones count as zero, so the output
  // bytes are the highest ones.
  std::uint32_t group = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                        (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  // Masks what lies below the whole bytes. Two symbols carry 12 bits but give one byte, so four
  // bits must be zero: "TQ==" passes, while "TR==" is refused at offset 1, where the R sits.
  const std::uint32_t unused_bits = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((group & unused_bits) != 0)
    return std::unexpected(Base64Fault{Base64Fault::Kind::invalid_last_symbol, body + morsel_count - 1,
                                       static_cast<std::uint8_t>(last_symbol)});
  for (std::size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<std::uint8_t>(group >> (24 - 8 * i)));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::unexpected(base64_fault_text(decoded.error()));
  return std::move(*decoded);
}

}  // namespace corvane::base
