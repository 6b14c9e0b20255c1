#include "base/white_space.hpp"

#include "base/utf8.hpp"

namespace corvane::base {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The property's 25 characters written out, so that the foundation and the
// tools link no Unicode library for them; the list has not changed since
// Unicode 6.3 (a test compares it with ICU's).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // ASCII answered at once: the engine's lines are trimmed a million at a time.
    if (auto byte = static_cast<unsigned char>(text[begin]); byte < 0x80) {
      if (!is_white_space(byte)) break;
      ++begin;
      continue;
    }
    auto step = next_utf8(text, begin);
    if (!step.valid || !is_white_space(step.scalar)) break;
    begin += step.length;
  }
  return text.substr(begin);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    if (auto byte = static_cast<unsigned char>(text[end - 1]); byte < 0x80) {
      if (!is_white_space(byte)) break;
      --end;
      continue;
    }
    // At most three continuation bytes belong to the character before `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    auto step = next_utf8(text, start);
    if (!step.valid || start + step.length != end || !is_white_space(step.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

}  // namespace corvane::base
