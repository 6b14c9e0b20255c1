#pragma once
// The little UTF-8 handling the tool needs: checking an environment value,
// trimming Unicode white space and decoding file bytes leniently.
#include <string>
#include <string_view>

namespace bundleseal {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace bundleseal
