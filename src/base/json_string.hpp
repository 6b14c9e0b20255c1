#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// A double-quoted JSON string: `"` and `\` escaped, \b \f \n \r \t, other
// control characters as \u00xx, every other byte unchanged. The bytes a json
// value's dump gives for a string of well-formed UTF-8, written without
// building the value.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane::base
