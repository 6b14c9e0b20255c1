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

// Finds, among paths handed in byte order, those that others lie below: the
// paths below a folder follow it, after any that only begin with its name
// ("a.txt" between "a" and "a/b"), so a stack of the paths that begin each
// later one finds them in one pass.
class FoldersAbove {
 public:
  FoldersAbove(const ChangeList& changes, std::vector<char>& folder) : changes_(changes), folder_(folder) {}

  // False, and nothing marked, when `i` sorts before the path handed last.
  bool add(std::uint32_t i) {
    std::string_view at = path(i);
    if (!open_.empty() && at < path(open_.back())) return false;
    while (!open_.empty() && !at.starts_with(path(open_.back()))) open_.pop_back();
    if (!open_.empty() && at.size() == path(open_.back()).size()) {
      same_.emplace_back(i, open_.back());
      return true;
    }
    if (!open_.empty() && at[path(open_.back()).size()] == '/') folder_[open_.back()] = 1;
    open_.push_back(i);
    return true;
  }

  // A path named twice takes what its first was found to be.
  void finish() {
    for (auto [i, first] : same_) folder_[i] = folder_[first];
  }

 private:
  std::string_view path(std::uint32_t i) const { return without_slash(changes_[i].path); }

  const ChangeList& changes_;
  std::vector<char>& folder_;
  std::vector<std::uint32_t> open_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> same_;
};

// One flag a change: true where another change of the same side lies below
// it. A deleted path was a folder in the parent's tree, an added or modified
// one is a folder in this save point's: a file replaced by a folder of the
// same name is one of each, so the two sides are never mixed. The engine
// lists its changes in byte order; a list that is not is put in it first.
std::vector<char> folders_above_changes(const ChangeList& changes) {
  auto deleted = [&](std::uint32_t i) { return changes[i].kind == ChangeKind::Deleted; };
  {
    std::vector<char> folder(changes.size());
    FoldersAbove before(changes, folder), after(changes, folder);
    bool in_order = true;
    for (std::uint32_t i = 0; in_order && i < changes.size(); ++i) in_order = (deleted(i) ? before : after).add(i);
    if (in_order) {
      before.finish();
      after.finish();
      return folder;
    }
  }
  std::vector<char> folder(changes.size());
  std::vector<std::uint32_t> order(changes.size());
  for (std::uint32_t i = 0; i < changes.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return without_slash(changes[a].path) < without_slash(changes[b].path);
  });
  FoldersAbove before(changes, folder), after(changes, folder);
  for (std::uint32_t i : order) (deleted(i) ? before : after).add(i);
  before.finish();
  after.finish();
  return folder;
}

}  // namespace

ErrorOr<ChangeList> read_savepoint_changes(ZarnClient& client, std::string_view project_path, std::string_view hash) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto revision = TRY(RevisionId::parse(hash));
  auto text = TRY(read_savepoint_delta(client, project.path, *project.handle, revision, DeltaUse::Showing));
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
