#include "plugin/toml_guard.hpp"

#include <fmt/format.h>

namespace corvane::plugin {

namespace {

enum class Place { Outside, Comment, Basic, Literal, MultiBasic, MultiLiteral };

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A quote opens a string only where a key or a value begins; elsewhere the
// reader is inside a bare value and tests what follows for white space.
bool opens_here(char previous) {
  return previous == '\n' || previous == '=' || previous == '[' || previous == ',' || previous == '{' || previous == '.';
}

bool starts_with_at(std::string_view text, std::size_t at, std::string_view part) {
  return text.substr(at, part.size()) == part;
}

// After the closing three quotes of a multi-line string, up to two more
// quotes still belong to its content.
std::size_t past_closing(std::string_view text, std::size_t at, char quote) {
  std::size_t end = at + 3;
  for (int extra = 0; extra < 2 && end < text.size() && text[end] == quote; ++extra) ++end;
  return end;
}

}  // namespace

ErrorOr<void> check_toml_characters(std::string_view text) {
  Place place = Place::Outside;
  char previous = '\n';  // the last character outside strings but blanks
  std::size_t line = 1, line_start = 0;
  auto refuse = [&](std::size_t at) -> ErrorOr<void> {
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return fail(fmt::format("unexpected non-ASCII character at line {}, column {}", line, column));
  };
  for (std::size_t at = 0; at < text.size();) {
    char c = text[at];
    if (c == '\n') {
      ++line;
      line_start = at + 1;
      // Single-line strings and comments end at the line's end (an unclosed
      // string is the reader's error to report).
      if (place == Place::Comment || place == Place::Basic || place == Place::Literal) place = Place::Outside;
      if (place == Place::Outside) previous = '\n';
      ++at;
      continue;
    }
    switch (place) {
      case Place::Outside:
        if (!is_ascii(c)) return refuse(at);
        if (c == '#') place = Place::Comment;
        if (c == '"' && opens_here(previous))
          place = starts_with_at(text, at, "\"\"\"") ? (at += 2, Place::MultiBasic) : Place::Basic;
        if (c == '\'' && opens_here(previous))
          place = starts_with_at(text, at, "'''") ? (at += 2, Place::MultiLiteral) : Place::Literal;
        if (c != ' ' && c != '\t' && c != '\r') previous = c;
        ++at;
        break;
      case Place::Comment:
        ++at;
        break;
      case Place::Basic:
        if (c == '\\' && at + 1 < text.size() && text[at + 1] != '\n') {
          at += 2;
        } else {
          if (c == '"') place = Place::Outside;
          ++at;
        }
        break;
      case Place::Literal:
        if (c == '\'') place = Place::Outside;
        ++at;
        break;
      case Place::MultiBasic:
        if (c == '\\') {
          // The escaped character, and after a line-ending backslash the
          // first one past the skipped blanks, are tested for white space.
          std::size_t next = at + 1;
          while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n')) {
            if (text[next] == '\n') {
              ++line;
              line_start = next + 1;
            }
            ++next;
          }
          if (next < text.size() && !is_ascii(text[next])) return refuse(next);
          at = next == at + 1 ? next + 1 : next;
        } else if (starts_with_at(text, at, "\"\"\"")) {
          at = past_closing(text, at, '"');
          place = Place::Outside;
        } else {
          ++at;
        }
        break;
      case Place::MultiLiteral:
        if (starts_with_at(text, at, "'''")) {
          at = past_closing(text, at, '\'');
          place = Place::Outside;
        } else {
          ++at;
        }
        break;
    }
  }
  return {};
}

}  // namespace corvane::plugin
