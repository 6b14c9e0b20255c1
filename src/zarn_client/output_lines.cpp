#include "zarn_client/output_lines.hpp"

#include "core/text.hpp"

namespace corvane {

// Both one-sided trims cut where the shared two-sided trim cuts on that side.
std::string_view trim_white_start(std::string_view text) {
  std::string_view kept = trim_white_space(text);
  return text.substr(static_cast<std::size_t>(kept.data() - text.data()));
}

std::string_view trim_white_end(std::string_view text) {
  std::string_view kept = trim_white_space(text);
  if (kept.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

std::string_view trim_white(std::string_view text) { return trim_white_space(text); }

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool split_key_line(std::string_view line, std::string_view& key, std::string_view& value) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = trim_white(line.substr(0, colon));
  value = trim_white(line.substr(colon + 1));
  return true;
}

}  // namespace corvane
