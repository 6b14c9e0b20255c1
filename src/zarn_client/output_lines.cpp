#include "zarn_client/output_lines.hpp"

#include <array>

namespace corvane {
namespace {

// Unicode white space, for trimming the engine's messages.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    length = 1;
    return true;
  }
  auto starts = [&](std::string_view seq) { return text.substr(pos, seq.size()) == seq; };
  static constexpr std::array<std::string_view, 19> multi{
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto seq : multi)
    if (starts(seq)) {
      length = seq.size();
      return true;
    }
  return false;
}

}  // namespace

std::string_view trim_white_start(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_space_at(text, 0, length)) text.remove_prefix(length);
  return text;
}

std::string_view trim_white_end(std::string_view text) {
  // Walk forward to find the end of the last non-space character.
  std::size_t end = 0, pos = 0, length = 0;
  while (pos < text.size()) {
    if (is_space_at(text, pos, length)) {
      pos += length;
    } else {
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) ++pos;
      end = pos;
    }
  }
  return text.substr(0, end);
}



std::string_view trim_white(std::string_view text) { return trim_white_end(trim_white_start(text)); }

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
