#include "zarn_client/status.hpp"

#include "core/project_settings.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/output_lines.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane {
namespace {

// One code point from UTF-8 (invalid bytes read as themselves).
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (c < 0xc0 || pos + length > text.size()) {
    ++pos;
    return c;
  }
  char32_t value = length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  pos += length;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// <0, 0, >0 in natural order of two lower-cased texts: digit runs by value,
// other characters by code point.
int natural_compare_folded(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
      while (!ra.empty() && ra.front() == '0') ra.remove_prefix(1);
      while (!rb.empty() && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c;
      i = ie;
      j = je;
      continue;
    }
    char32_t ca = next_code_point(a, i);
    char32_t cb = next_code_point(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Every path's components lower-cased once, into one buffer: a first save
// point sorts 200,000 paths, and a key of its own per path outweighed the list.
class FoldedPaths {
 public:
  struct Key {
    std::uint32_t begin, end;  // the folded components in text_, joined by '/'
    std::uint32_t index;
    bool trailing_slash;
  };

  explicit FoldedPaths(const std::vector<ChangeEntry>& entries) : entries_(entries) {
    keys_.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) keys_.push_back(fold(entries[i].path, i));
  }

  std::vector<Key>& keys() { return keys_; }

  bool less(const Key& a, const Key& b) const {
    std::string_view x(text_.data() + a.begin, a.end - a.begin), y(text_.data() + b.begin, b.end - b.begin);
    while (true) {
      auto xs = x.find('/'), ys = y.find('/');
      bool x_folder = xs != std::string_view::npos || a.trailing_slash;
      bool y_folder = ys != std::string_view::npos || b.trailing_slash;
      if (x_folder != y_folder) return x_folder;
      if (int c = natural_compare_folded(x.substr(0, xs), y.substr(0, ys)); c != 0) return c < 0;
      if (xs == std::string_view::npos || ys == std::string_view::npos) {
        if ((xs == std::string_view::npos) != (ys == std::string_view::npos)) return xs == std::string_view::npos;
        return entries_[a.index].path < entries_[b.index].path;
      }
      x.remove_prefix(xs + 1);
      y.remove_prefix(ys + 1);
    }
  }

 private:
  Key fold(std::string_view path, std::uint32_t index) {
    Key key{static_cast<std::uint32_t>(text_.size()), 0, index, false};
    while (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
      key.trailing_slash = true;
    }
    for (std::size_t start = 0;;) {
      std::size_t end = path.find('/', start);
      // Lower-casing never makes a '/', so the joined components split back as they were.
      text_ += to_lower(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      text_ += '/';
      start = end + 1;
    }
    key.end = static_cast<std::uint32_t>(text_.size());
    return key;
  }

  const std::vector<ChangeEntry>& entries_;
  std::string text_;
  std::vector<Key> keys_;
};

// Moves entries[order[i]] to position i for every i, without a second list.
void apply_order(std::vector<ChangeEntry>& entries, std::vector<std::uint32_t> order) {
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    ChangeEntry held = std::move(entries[i]);
    std::uint32_t at = i;
    while (order[at] != i) {
      entries[at] = std::move(entries[order[at]]);
      std::uint32_t next = order[at];
      order[at] = at;
      at = next;
    }
    entries[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace

std::vector<ChangeEntry> parse_status_output(std::string_view output) {
  std::vector<ChangeEntry> entries;
  auto lines = output_lines(output);
  entries.reserve(lines.size());
  for (std::string_view line : lines) {
    auto change = parse_change_line(line);
    if (!change) continue;
    const char* kind = change->letter == 'A' ? "added" : change->letter == 'M' ? "modified" : "deleted";
    entries.push_back({std::move(change->path), kind});
  }
  if (entries.size() < 2) return entries;
  std::vector<std::uint32_t> order;
  {
    FoldedPaths folded(entries);
    auto& keys = folded.keys();
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) { return folded.less(x, y); });
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(key.index);
  }
  apply_order(entries, std::move(order));
  return entries;
}

std::optional<StatusHeader> parse_status_header(std::string_view output) {
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = trim_white(raw);
    if (!line.starts_with("On branch ")) continue;
    std::string_view rest = line.substr(10);
    auto marker = rest.find(" revision ");
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view branch = trim_white(rest.substr(0, marker));
    std::string_view after = rest.substr(marker + 10);
    auto arrow = after.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string_view current = after.substr(arrow + 2);
    if (auto second = current.find("->"); second != std::string_view::npos) current = current.substr(0, second);
    current = trim_white(current);
    if (current.empty()) return std::nullopt;
    return StatusHeader{std::string(branch), std::string(current)};
  }
  return std::nullopt;
}

ErrorOr<std::vector<ChangeEntry>> scan_status(const ZarnClient& client, const ProjectRef& project,
                                              const std::atomic<bool>* stop) {
  // Cleared before the run, so that a request made while it reads (a watch
  // gone incomplete meanwhile) outlives it.
  project.handle->needs_full_scan.store(false);
  auto output = run_zarn(client, project.path, {"status", "--scan", "--reset"}, std::nullopt, stop);
  if (!output) {
    project.handle->needs_full_scan.store(true);
    return fail(std::move(output).error());
  }
  return parse_status_output(*output);
}

ErrorOr<std::vector<ChangeEntry>> read_project_status(ZarnClient& client, std::string_view project_path) {
  auto patterns = effective_excluded_patterns(client.settings_path(), std::filesystem::path(project_path));
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  const auto& watch_is_whole = engine_client_hooks().watch_is_whole;
  if (!project.handle->needs_full_scan.load() && (!watch_is_whole || watch_is_whole(project.path))) {
    auto quick = TRY(run_zarn(client, project.path, {"status", "--check-dirty"}));
    auto changes = filter_excluded_changes(parse_status_output(quick), patterns);
    bool stale = std::any_of(changes.begin(), changes.end(), [&](const ChangeEntry& entry) {
      if (entry.kind != "deleted" || !entry.path.ends_with('/')) return false;
      std::string_view folder = entry.path;
      while (folder.ends_with('/')) folder.remove_suffix(1);
      std::error_code ec;
      return std::filesystem::is_directory(std::filesystem::path(project.path) / folder, ec);
    });
    if (!stale) return changes;
  }
  return filter_excluded_changes(TRY(scan_status(client, project)), patterns);
}

void mark_paths_dirty(ZarnClient& client, std::string_view project_path, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto project = lookup_open_project(client, project_path);
  if (!project) return;
  auto lock = lock_project(project->handle);
  if (!lock || project->handle->needs_full_scan.load()) return;
  std::vector<std::string> args{"dirty"};
  args.insert(args.end(), paths.begin(), paths.end());
  if (!run_zarn(client, project->path, std::move(args))) project->handle->needs_full_scan.store(true);
}

}  // namespace corvane
