#pragma once
// Reading the engine's standard output: lines end at "\n" with one "\r"
// before it dropped, a last line without "\n" counts, an empty output has no
// lines; trimming removes Unicode white space.

#include <string_view>
#include <vector>

namespace corvane {

std::vector<std::string_view> output_lines(std::string_view text);

std::string_view trim_white_start(std::string_view text);
std::string_view trim_white_end(std::string_view text);
std::string_view trim_white(std::string_view text);

// Splits "key: value" at the first ":" into trimmed halves; false without ":".
bool split_key_line(std::string_view line, std::string_view& key, std::string_view& value);

}  // namespace corvane
