#include "toml_reader/toml_guard.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>


namespace corvane::toml_reader {

namespace {

enum class Place { Outside, Comment, Basic, Literal, MultiBasic, MultiLiteral };

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_bare_value(char c) { return is_blank(c) || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#'; }

bool is_bare_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The reader's own words for a table header whose name starts with no key.
std::string not_a_key_start(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F
             ? fmt::format("expected bare key starting character or string delimiter, saw '{}'", c)
             : fmt::format("expected bare key starting character or string delimiter, saw U+{:04X}", byte);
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

std::string escape_of(char32_t code) {
  return code <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<std::uint32_t>(code))
                        : fmt::format("\\U{:08X}", static_cast<std::uint32_t>(code));
}

// "1979-05-27": the reader reads on past one space, for the time of day.
bool looks_like_a_date(std::string_view token) {
  if (token.size() != 10) return false;
  for (char c : token)
    if (c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

// What the reader expects outside strings and comments, as far as it decides
// whether a quote opens a string. In a value, anything that is not a string,
// an array or an inline table is read as one bare value up to a blank, ",",
// "]", "}" or "#", quotes and dots included, and every character of it is
// tested for white space.
struct Syntax {
  std::vector<char> nesting;  // '[' arrays and '{' inline tables, innermost last
  bool in_value = false;      // a value, not a key, comes next
  bool at_token_start = true; // only blanks since a key or a value could begin
  std::size_t bare_start = std::string_view::npos;  // start of the bare value being read
  // After a table header's "[" or "[[" and its blanks the reader reads a key
  // without looking at what stands there first (it assumes a key can start),
  // so that character is checked here, comments and line breaks included.
  int header_brackets = 0;  // of a header whose name has not started, else 0

  bool header_name_next() const { return header_brackets > 0; }

  // Whether `c` may stand where a header's name is read; ']' and a "[" after
  // blanks are the reader's own errors to report.
  bool may_open_header_name(char c) {
    if (c == '[' && header_brackets == 1) {
      header_brackets = 2;
      return true;
    }
    header_brackets = 0;
    return c == ']' || c == '"' || c == '\'' || is_bare_key_character(c);
  }

  bool in_bare_value() const { return bare_start != std::string_view::npos; }
  bool opens_string() const { return at_token_start && !in_bare_value(); }

  void end_of_line() {
    bare_start = std::string_view::npos;
    if (nesting.empty()) {
      in_value = false;
      at_token_start = true;
    }
  }

  void step(std::string_view text, std::size_t at) {
    char c = text[at];
    if (in_bare_value()) {
      if (!ends_bare_value(c)) return;
      if (c == ' ' && looks_like_a_date(text.substr(bare_start, at - bare_start))) return;
      bare_start = std::string_view::npos;
    }
    if (is_blank(c)) return;
    switch (c) {
      case '=':
        in_value = true;
        at_token_start = true;
        break;
      case '[':
        if (in_value && at_token_start) nesting.push_back('[');
        else if (nesting.empty() && at_token_start && !header_name_next()) header_brackets = 1;
        else if (!(nesting.empty() && at_token_start)) at_token_start = false;  // a table header opens nothing
        break;
      case '{':
        if (in_value && at_token_start) {
          nesting.push_back('{');
          in_value = false;
        } else {
          at_token_start = false;
        }
        break;
      case ']':
      case '}':
        if (!nesting.empty() && nesting.back() == (c == ']' ? '[' : '{')) {
          nesting.pop_back();
          in_value = true;
        }
        at_token_start = false;
        break;
      case ',':
        at_token_start = true;
        if (!nesting.empty()) in_value = nesting.back() == '[';
        break;
      case '.':
        if (!in_value) {
          at_token_start = true;  // a dotted key
          break;
        }
        [[fallthrough]];
      default:
        if (in_value && at_token_start) bare_start = at;
        at_token_start = false;
    }
  }

  void string_closed() { at_token_start = false; }
};

}  // namespace

std::size_t GuardedText::original_column(std::size_t line, std::size_t column) const {
  for (auto escape = escapes.rbegin(); escape != escapes.rend(); ++escape) {
    if (escape->line != line || column <= escape->column) continue;
    column = column > escape->column + escape->added ? column - escape->added : escape->column;
  }
  return column;
}

// One function on purpose: a scanner whose places (outside, comment, the four
// strings) all move the same position, line count and copy made so far; split
// by place, each piece would take every one of them by reference.
std::expected<GuardedText, TomlFailure> guard_toml_text(std::string_view text) {
  // The reader skips a byte-order mark at the start; columns begin after it.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  GuardedText guarded;
  std::size_t copied = 0;  // of `text`, into guarded.text
  std::size_t added_on_line = 0;
  Place place = Place::Outside;
  Syntax syntax;
  std::size_t line = 1, line_start = start;
  auto column_of = [&](std::size_t at) {
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return column;
  };
  auto refuse = [&](std::size_t at, std::string description = "unexpected non-ASCII character")
      -> std::expected<GuardedText, TomlFailure> {
    return std::unexpected(TomlFailure{std::move(description), line, column_of(at)});
  };
  for (std::size_t at = start; at < text.size();) {
    char c = text[at];
    if (place == Place::Outside && syntax.header_name_next() && c != ' ' && c != '\t' &&
        !syntax.may_open_header_name(c))
      return refuse(at, not_a_key_start(c));
    if (c == '\n') {
      ++line;
      line_start = at + 1;
      added_on_line = 0;
      // Single-line strings and comments end at the line's end (an unclosed
      // string is the reader's error to report).
      if (place == Place::Comment || place == Place::Basic || place == Place::Literal) place = Place::Outside;
      if (place == Place::Outside) syntax.end_of_line();
      ++at;
      continue;
    }
    switch (place) {
      case Place::Outside:
        if (!is_ascii(c)) return refuse(at);
        if (c == '#') {
          place = Place::Comment;  // to the line's end, where the syntax picks up again
        } else if ((c == '"' || c == '\'') && syntax.opens_string()) {
          bool multi = starts_with_at(text, at, std::string(3, c));
          place = c == '"' ? (multi ? Place::MultiBasic : Place::Basic) : (multi ? Place::MultiLiteral : Place::Literal);
          if (multi) at += 2;
        } else {
          syntax.step(text, at);
        }
        ++at;
        break;
      case Place::Comment:
        ++at;
        break;
      case Place::Basic:
        if (c == '\\' && at + 1 < text.size() && text[at + 1] != '\n') {
          at += 2;
        } else {
          if (c == '"') {
            place = Place::Outside;
            syntax.string_closed();
          }
          ++at;
        }
        break;
      case Place::Literal:
        if (c == '\'') {
          place = Place::Outside;
          syntax.string_closed();
        }
        ++at;
        break;
      case Place::MultiBasic:
        if (c == '\\') {
          // The escaped character, and after a line-ending backslash the
          // first one past the skipped blanks, are tested for white space.
          std::size_t next = at + 1;
          bool line_ending = false;
          while (next < text.size() && (is_blank(text[next]) || text[next] == '\n')) {
            if (text[next] == '\n') {
              line_ending = true;
              ++line;
              line_start = next + 1;
              added_on_line = 0;
            }
            ++next;
          }
          if (next < text.size() && !is_ascii(text[next])) {
            // No escape names a character outside ASCII, and only blanks may
            // stand between a backslash and its line break; but the first
            // character of a continued line is content, given as an escape.
            if (!line_ending) return refuse(next);
            const base::Utf8Step character = base::next_utf8(text, next);
            if (!character.valid) return refuse(next);
            std::string escape = escape_of(character.scalar);
            guarded.text.append(text.substr(copied, next - copied));
            guarded.text += escape;
            copied = next + character.length;
            guarded.escapes.push_back({line, column_of(next) + added_on_line, escape.size() - 1});
            added_on_line += escape.size() - 1;
            at = copied;
          } else {
            at = next == at + 1 ? next + 1 : next;
          }
        } else if (starts_with_at(text, at, "\"\"\"")) {
          at = past_closing(text, at, '"');
          place = Place::Outside;
          syntax.string_closed();
        } else {
          ++at;
        }
        break;
      case Place::MultiLiteral:
        if (starts_with_at(text, at, "'''")) {
          at = past_closing(text, at, '\'');
          place = Place::Outside;
          syntax.string_closed();
        } else {
          ++at;
        }
        break;
    }
  }
  guarded.text.append(text.substr(copied));
  return guarded;
}

}  // namespace corvane::toml_reader
