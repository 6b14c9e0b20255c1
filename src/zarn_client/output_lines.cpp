/*
 * Turns the engine's text output into lines, key and value halves and change entries, and carries
 * names through the engine's quoting in both directions. The change-line readers share one path:
 * the view form checks the letter, trims padding and unquotes where needed, and the owning form
 * copies its answer. Results given as string views borrow the text they were read from, which must
 * outlive them.
 */
#include "zarn_client/output_lines.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "zarn_client/engine_process.hpp"

#include <fmt/format.h>

namespace corvane {

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_output_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

bool split_key_line(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first colon splits, so "time: 12:30" gives "time" and "12:30". Without a colon both
  // outputs keep their old contents.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = base::trim_white_space(line.substr(0, colon));
  value = base::trim_white_space(line.substr(colon + 1));
  return true;
}

namespace {

// A quote or backslash further inside a name does not force quoting, because unquote_engine_name
// leaves a value alone unless it has a quote at both ends.
bool needs_quotes(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '"' || base::trim_white_space(name).size() != name.size()) return true;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return !base::is_valid_utf8(name);
}

}  // namespace

std::string quote_engine_name(std::string_view name) {
  if (!needs_quotes(name)) return std::string(name);
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool valid_multibyte = false;
    // The lead byte sets the length to try: 0xe3 asks for three bytes. If they are cut short or
    // invalid, only this byte is escaped, as \xe3, and the next one is tried afresh.
    if (c >= 0x80) {
      // The longest run of valid UTF-8 from here stays as it is.
      std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      std::string_view sequence = name.substr(i, length);
      if (sequence.size() == length && length > 1 && base::is_valid_utf8(sequence)) {
        out += sequence;
        i += length - 1;
        valid_multibyte = true;
      }
    }
    if (valid_multibyte) continue;
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string unquote_engine_name(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  std::string_view inner = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash in last place has nothing to escape and is kept as a plain character.
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out += inner[i];
      continue;
    }
    char escape = inner[++i];
    if (escape == 't') out += '\t';
    else if (escape == 'n') out += '\n';
    else if (escape == 'r') out += '\r';
    else if (escape == 'x' && i + 2 < inner.size() && base::hex_digit_value(inner[i + 1]) >= 0 &&
             base::hex_digit_value(inner[i + 2]) >= 0) {
      // For \x41 this gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(base::hex_digit_value(inner[i + 1]) * 16 + base::hex_digit_value(inner[i + 2]));
      i += 2;
    } else {
      out += escape;
    }
  }
  return out;
}

std::optional<ChangeLineView> parse_change_line_view(std::string_view line, std::string& scratch) {
  line = base::trim_white_space_end(line);
  if (line.size() < 2 || line[1] != ' ' || (line[0] != 'A' && line[0] != 'M' && line[0] != 'D')) return std::nullopt;
  // A plain name never begins or ends with white space, so only padding is trimmed.
  std::string_view value = base::trim_white_space(line.substr(2));
  std::string_view path = value;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    // Each quoted name overwrites the scratch text, so a view from an earlier call with the same
    // scratch must no longer be in use.
    scratch = unquote_engine_name(value);
    path = scratch;
  }
  if (path.empty()) return std::nullopt;
  return ChangeLineView{line[0], path};
}

std::optional<ChangeLine> parse_change_line(std::string_view line) {
  std::string scratch;
  auto view = parse_change_line_view(line, scratch);
  if (!view) return std::nullopt;
  return ChangeLine{view->letter, std::string(view->path)};
}

}  // namespace corvane
