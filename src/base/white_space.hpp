#pragma once
// Trimming of user-entered and engine-written texts, one rule for every room
// and the publisher tools: characters of the Unicode White_Space property
// (which includes U+00A0, U+3000 and the line separators) go, and a byte
// that is not part of a valid UTF-8 sequence is never white space.

#include <string_view>

namespace corvane::base {

bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace corvane::base
