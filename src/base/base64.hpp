#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). The decoder is strict:
// it refuses missing or extra padding and non-zero bits after the last
// byte, so every byte string has exactly one accepted text, and a key or
// signature that is even slightly off is refused rather than read as
// another one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Why a text was refused. The checks run in a fixed order, so each damaged
// text names the same fault every time: a stray last byte (a pasted line
// break, say) before anything earlier; then every group but the last, in
// order; then the last group with its padding; then its unused bits.
struct Base64Fault {
  enum class Kind { invalid_symbol, invalid_length, invalid_last_symbol, invalid_padding };
  Kind kind;
  std::size_t offset = 0;  // of the symbol; for invalid_length, the symbols counted
  std::uint8_t symbol = 0;
};

// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding": the
// texts users see inside other messages.
std::string base64_fault_text(const Base64Fault& fault);

std::expected<std::vector<std::uint8_t>, Base64Fault> base64_decode_checked(std::string_view text);

// The same, the fault as its text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace corvane::base
