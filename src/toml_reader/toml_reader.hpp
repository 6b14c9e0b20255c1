#pragma once
// The TOML library, behind a check of the text's characters.
//
// The reader Debian ships (toml++ 3.3) reaches undefined behaviour when it
// asks whether some non-ASCII characters are white space (U+00A1 to U+0499,
// U+2C5E to U+3057 but U+3000, U+FB26 to U+FEFE): its table of them has holes
// it declares unreachable. It asks that outside strings and comments,
// where TOML allows no character outside ASCII anyway, right after the
// backslash of a multi-line string's escape, where no such character is
// valid either, and of the first character past the blanks that a
// line-ending backslash skips. The guard refuses the first two and writes
// the third as a \u escape, which reads as the same character. It also
// assumes, without looking, that a key starts after a table header's "["
// or "[[" and its blanks; the guard refuses any other character there. The
// reader then sees only texts it handles.
//
// Every caller parses through parse_toml, compiled in its own build, so the
// library is used header-only or as the shared library as that build has it.

#include "toml_reader/toml_guard.hpp"

#include <toml++/toml.h>

#include <string>
#include <string_view>

#if TOML_LIB_MAJOR != 3 || TOML_LIB_MINOR != 3
#error "the guard in front of toml++ matches the 3.3 white-space table; check it against this version"
#endif

namespace corvane::toml_reader {

// The only way to hand the library a text.
inline std::expected<toml::table, TomlFailure> parse_toml(std::string_view text, std::string_view source_name = {}) {
  auto guarded = guard_toml_text(text);
  if (!guarded) return std::unexpected(std::move(guarded).error());
  try {
    return toml::parse(guarded->text, source_name);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return std::unexpected(TomlFailure{std::string(error.description()), at.line,
                                       guarded->original_column(at.line, at.column)});
  }
}

}  // namespace corvane::toml_reader
