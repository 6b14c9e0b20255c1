#pragma once
// Reading the engine's standard output: lines end at "\n" with one "\r"
// before it dropped, a last line without "\n" counts, an empty output has no
// lines; trimming is base's (`base/white_space.hpp`).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

std::vector<std::string_view> output_lines(std::string_view text);

// The same lines, one at a time, without a list of them. A reader that
// answers false to a line reads no further.
template <typename OnLine>
void for_each_output_line(std::string_view text, OnLine&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if constexpr (std::is_same_v<decltype(on_line(line)), bool>) {
      if (!on_line(line)) break;
    } else {
      on_line(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Splits "key: value" at the first ":" into trimmed halves; false without ":".
bool split_key_line(std::string_view line, std::string_view& key, std::string_view& value);

// The engine's rule for names in its lines: a name that begins with a double
// quote, begins or ends with white space, holds a control byte or is not
// UTF-8 travels in double quotes with the escapes \\ \" \t \n \r and \xHH;
// every other name as it stands.
std::string quote_engine_name(std::string_view name);
// The name a value of an engine line stands for: unquoted when it begins and
// ends with a double quote, else unchanged.
std::string unquote_engine_name(std::string_view value);

struct ChangeLine {
  char letter = 0;   // 'A', 'M' or 'D'
  std::string path;  // unquoted; a folder's keeps its trailing "/"
};

// One change line of a status or a delta ("A path", "M path", "D path"),
// the name unquoted; none for every other line. Every reader of change lines
// goes through here, so that no name keeps the engine's quotes.
std::optional<ChangeLine> parse_change_line(std::string_view line);

struct ChangeLineView {
  char letter = 0;
  std::string_view path;  // into the line, or into the scratch text for a quoted name
};
// The same reading without a copy of a plain name; a quoted name is unquoted
// into `scratch`, which the answer then points into.
std::optional<ChangeLineView> parse_change_line_view(std::string_view line, std::string& scratch);

}  // namespace corvane
