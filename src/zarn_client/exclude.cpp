#include "zarn_client/exclude.hpp"

#include "zarn_client/output_lines.hpp"

#include <algorithm>
#include <optional>

namespace corvane {
namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (c < 0xc0 || pos + length > text.size()) {
      out.push_back(c);
      ++pos;
      continue;
    }
    char32_t value = length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
    out.push_back(value);
    pos += length;
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string_view> pattern_segments(std::string_view pattern) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '/') {
      if (i > start) parts.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  std::u32string pattern = decode(pattern_text), name = decode(name_text);
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'?') {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = n;
      ++p;
    } else if (star) {
      ++mark;
      n = mark;
      p = *star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

ExcludeMatcher::ExcludeMatcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  hidden_ = std::any_of(patterns_.begin(), patterns_.end(),
                        [](const std::string& pattern) { return trim_white(pattern) == "<hidden>"; });
}

bool ExcludeMatcher::is_excluded(std::string_view path) const {
  auto components = path_components(path);
  if (components.empty()) return false;
  for (auto component : components)
    if (component == ".zarn" || component == ".corvane") return true;
  for (const auto& raw : patterns_) {
    std::string_view pattern = trim_white(raw);
    if (pattern == "<hidden>") continue;
    while (pattern.starts_with('/')) pattern.remove_prefix(1);
    while (pattern.ends_with('/')) pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    if (pattern.find('/') != std::string_view::npos) {
      auto segments = pattern_segments(pattern);
      if (components.size() < segments.size()) continue;
      bool all = true;
      for (std::size_t i = 0; i < segments.size() && all; ++i) all = glob_match(segments[i], components[i]);
      if (all) return true;
    } else {
      for (auto component : components)
        if (glob_match(pattern, component)) return true;
    }
  }
  if (hidden_)
    for (auto component : components)
      if (component.starts_with('.')) return true;
  return false;
}

std::vector<ChangeEntry> filter_excluded_changes(std::vector<ChangeEntry> changes, const std::vector<std::string>& patterns) {
  ExcludeMatcher matcher(patterns);
  std::vector<bool> kept(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) kept[i] = !matcher.is_excluded(changes[i].path);
  // A folder whose inner changes are all excluded goes with them. In byte
  // order a folder's inner paths follow it directly: each folder looks only
  // at its own run (a first save point lists thousands of folders).
  std::vector<std::size_t> by_path(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) by_path[i] = i;
  std::sort(by_path.begin(), by_path.end(), [&](std::size_t a, std::size_t b) { return changes[a].path < changes[b].path; });
  std::vector<bool> keep = kept;
  for (std::size_t at = 0; at < by_path.size(); ++at) {
    const std::string& folder = changes[by_path[at]].path;
    if (!kept[by_path[at]] || !folder.ends_with('/')) continue;
    bool has_inner = false, inner_kept = false;
    for (std::size_t next = at + 1; next < by_path.size() && !inner_kept; ++next) {
      const std::string& other = changes[by_path[next]].path;
      if (!other.starts_with(folder)) break;
      if (other.size() == folder.size()) continue;
      has_inner = true;
      inner_kept = kept[by_path[next]];
    }
    keep[by_path[at]] = !has_inner || inner_kept;
  }
  // In place: a first save point's list can hold 200,000 entries.
  std::size_t out = 0;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (keep[i]) {
      if (out != i) changes[out] = std::move(changes[i]);
      ++out;
    }
  changes.resize(out);
  return changes;
}

std::vector<std::string> filter_excluded_restore_entries(const std::set<std::string>& paths,
                                                         const ExcludeMatcher& matcher) {
  std::vector<std::string> out;
  for (const auto& path : paths)
    if (!matcher.is_excluded(path)) out.push_back(path);
  return out;
}

}  // namespace corvane
