#pragma once
// The check of a TOML text's characters that runs before the library sees
// it; toml_reader.hpp says why. Kept apart from the library's header so that
// it builds alike for every user of the library.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::toml_reader {

// Why a text was not read, and where: line and column from 1, the column in
// characters of the text as given.
struct TomlFailure {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
};

// The text the library may read: the one given, a leading byte-order mark
// kept (the library skips it), with a character written as an escape where
// the library would test it.
struct GuardedText {
  struct Escape {
    std::size_t line;
    std::size_t column;  // where the escape starts, in the guarded text
    std::size_t added;   // columns the escape takes beyond the one character
  };
  std::string text;
  std::vector<Escape> escapes;

  // A column of the guarded text as a column of the text given.
  std::size_t original_column(std::size_t line, std::size_t column) const;
};

// Refused: "unexpected non-ASCII character" at the first character outside
// ASCII where TOML allows none (valid TOML always passes).
std::expected<GuardedText, TomlFailure> guard_toml_text(std::string_view text);

}  // namespace corvane::toml_reader
