#pragma once
// A check of plugin.toml's characters before the TOML reader sees them.
//
// The reader Debian ships (toml++ 3.3) reaches undefined behaviour when it
// asks whether some non-ASCII characters are white space (U+00A1 to U+0499,
// among others). It asks that only where TOML allows no character outside
// ASCII anyway: outside strings and comments, and right after the backslash
// of a multi-line string's escape. Refusing those first leaves the reader
// only texts it handles.
#include "core/error.hpp"

#include <string_view>

namespace corvane::plugin {

// "unexpected non-ASCII character at line {l}, column {c}" for the first such
// character; valid TOML always passes.
ErrorOr<void> check_toml_characters(std::string_view text);

}  // namespace corvane::plugin
