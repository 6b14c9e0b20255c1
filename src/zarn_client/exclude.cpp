#include "zarn_client/exclude.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvane {
namespace {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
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

bool glob_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (n < name.size()) {
    base::CodePoint at_name = base::loose_code_point(name, n);
    std::optional<base::CodePoint> at_pattern;
    if (p < pattern.size()) at_pattern = base::loose_code_point(pattern, p);
    if (at_pattern && at_pattern->value == U'?') {
      p += at_pattern->length;
      n += at_name.length;
    } else if (at_pattern && at_pattern->value == at_name.value) {
      p += at_pattern->length;
      n += at_name.length;
    } else if (at_pattern && at_pattern->value == U'*') {
      star = p;
      mark = n;
      p += at_pattern->length;
    } else if (star) {
      mark += base::loose_code_point(name, mark).length;
      n = mark;
      p = *star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ExcludeMatcher::ExcludeMatcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  hidden_ = std::any_of(patterns_.begin(), patterns_.end(),
                        [](const std::string& pattern) { return base::trim_white_space(pattern) == "<hidden>"; });
}

bool ExcludeMatcher::is_excluded(std::string_view path) const {
  auto components = path_components(path);
  if (components.empty()) return false;
  for (auto component : components)
    if (component == ".zarn" || component == ".corvane") return true;
  for (const auto& raw : patterns_) {
    std::string_view pattern = base::trim_white_space(raw);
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

namespace {

// Which changes stay: not excluded, and no folder whose inner changes were
// all excluded. `path_at(i)` is the i-th change's path.
template <typename PathAt>
std::vector<bool> kept_changes(std::size_t count, PathAt path_at, const std::vector<std::string>& patterns) {
  ExcludeMatcher matcher(patterns);
  std::vector<bool> kept(count);
  for (std::size_t i = 0; i < count; ++i) kept[i] = !matcher.is_excluded(path_at(i));
  // In byte order a folder's inner paths follow it directly: each folder
  // looks only at its own run (a first save point lists thousands of folders).
  std::vector<std::uint32_t> by_path(count);
  for (std::uint32_t i = 0; i < count; ++i) by_path[i] = i;
  std::sort(by_path.begin(), by_path.end(), [&](std::uint32_t a, std::uint32_t b) { return path_at(a) < path_at(b); });
  std::vector<bool> keep = kept;
  for (std::size_t at = 0; at < by_path.size(); ++at) {
    std::string_view folder = path_at(by_path[at]);
    if (!kept[by_path[at]] || !folder.ends_with('/')) continue;
    bool has_inner = false, inner_kept = false;
    for (std::size_t next = at + 1; next < by_path.size() && !inner_kept; ++next) {
      std::string_view other = path_at(by_path[next]);
      if (!other.starts_with(folder)) break;
      if (other.size() == folder.size()) continue;
      has_inner = true;
      inner_kept = kept[by_path[next]];
    }
    keep[by_path[at]] = !has_inner || inner_kept;
  }
  return keep;
}

}  // namespace

std::vector<ChangeEntry> filter_excluded_changes(std::vector<ChangeEntry> changes, const std::vector<std::string>& patterns) {
  auto keep = kept_changes(changes.size(), [&](std::size_t i) { return std::string_view(changes[i].path); }, patterns);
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

ChangeList filter_excluded_changes(ChangeList changes, const std::vector<std::string>& patterns) {
  changes.keep_only(kept_changes(changes.size(), [&](std::size_t i) { return changes[i].path; }, patterns));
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
