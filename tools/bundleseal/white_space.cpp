/*
 * Trims white space from both ends of a UTF-8 string by moving two offsets inward, and returns a
 * view into the caller's buffer. Text that is all white space gives an empty view.
 */
#include "white_space.hpp"

#include "base/utf8.hpp"

namespace bundleseal {
namespace {

using corvane::base::next_utf8;

// The White_Space property's list, written out: the tool links no Unicode
// library for these 25 characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto step = next_utf8(text, begin);
    if (!step.valid || !is_white_space(step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Finds the start of the last character: for "a" followed by E3 80 80, start goes from 3 back
    // to 1, U+3000 is recognised and end becomes 1.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    auto step = next_utf8(text, start);
    if (!step.valid || start + step.length != end || !is_white_space(step.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace bundleseal
