#include "zarn_client/savepoint_changes.hpp"

#include "zarn_client/dir_kind.hpp"
#include "zarn_client/history.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane {
namespace {

std::string_view without_slash(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// One flag a change: true where another change of the same side lies below
// it. A deleted path was a folder in the parent's tree, an added or modified
// one is a folder in this save point's: a file replaced by a folder of the
// same name is one of each, so the two sides are never mixed. In byte order
// the paths below a folder follow it, after any that only begin with its name
// ("a.txt" between "a" and "a/b"), so a stack of the paths that begin each
// later one finds them in one pass; the engine lists its changes so, and a
// list that is not is put in that order first.
std::vector<char> folders_above_changes(const ChangeList& changes) {
  std::vector<char> folder(changes.size());
  auto path = [&](std::uint32_t i) { return without_slash(changes[i].path); };
  for (bool deleted : {false, true}) {
    std::vector<std::uint32_t> side;
    for (std::uint32_t i = 0; i < changes.size(); ++i)
      if ((changes[i].kind == ChangeKind::Deleted) == deleted) side.push_back(i);
    auto by_bytes = [&](std::uint32_t a, std::uint32_t b) { return path(a) < path(b); };
    if (!std::is_sorted(side.begin(), side.end(), by_bytes)) std::stable_sort(side.begin(), side.end(), by_bytes);
    std::vector<std::uint32_t> open;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> same;  // a path named twice, and its first
    for (std::uint32_t i : side) {
      std::string_view at = path(i);
      while (!open.empty() && !at.starts_with(path(open.back()))) open.pop_back();
      if (!open.empty() && at.size() == path(open.back()).size()) {
        same.emplace_back(i, open.back());
        continue;
      }
      if (!open.empty() && at[path(open.back()).size()] == '/') folder[open.back()] = 1;
      open.push_back(i);
    }
    for (auto [i, first] : same) folder[i] = folder[first];
  }
  return folder;
}

}  // namespace

ErrorOr<ChangeList> read_savepoint_changes(ZarnClient& client, std::string_view project_path, std::string_view hash) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto revision = TRY(RevisionId::parse(hash));
  auto text = TRY(read_savepoint_delta(client, project.path, *project.handle, revision));
  auto changes = read_change_lines(*text);
  const std::optional<std::string> parent = parse_record_parent(*text);
  const bool folders_listed = delta_lists_folders(*text);
  text.reset();
  // Found in the engine's order, which is the one the pass needs, then
  // carried through the sort.
  auto marked = folders_above_changes(changes);
  if (auto order = changes.sort(); !order.empty()) {
    std::vector<char> sorted(marked.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = marked[order[i]];
    marked = std::move(sorted);
  }
  // One answer set per side: both sides of a swap name the same path. An
  // engine that lists its folders leaves every other line a file.
  std::vector<DirKindRequest> before, after;
  if (!folders_listed) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      auto change = changes[i];
      if (marked[i] || change.is_folder()) continue;
      if (change.kind != ChangeKind::Deleted)
        after.push_back({std::string(change.path), revision.text(), revision.text()});
      else if (parent)
        before.push_back({std::string(change.path), *parent, *parent});
    }
  }
  auto folders_before = TRY(resolve_dir_kinds(client, project.path, *project.handle, before));
  auto folders_after = TRY(resolve_dir_kinds(client, project.path, *project.handle, after));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto change = changes[i];
    if (change.is_folder()) continue;
    const auto& folders = change.kind == ChangeKind::Deleted ? folders_before : folders_after;
    if (marked[i] || (!folders.empty() && folders.contains(std::string(change.path)))) changes.mark_folder(i);
  }
  return changes;
}

}  // namespace corvane
