#pragma once
// Trimming the signing key the way the application trims a signature file.
#include <string_view>

namespace bundleseal {

// Removes leading and trailing characters with the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace bundleseal
