#include "zarn_client/savepoint_changes.hpp"

#include "zarn_client/dir_kind.hpp"
#include "zarn_client/history.hpp"

#include <unordered_set>

namespace corvane {

ErrorOr<ChangeList> read_savepoint_changes(ZarnClient& client, std::string_view project_path, std::string_view hash) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto revision = TRY(RevisionId::parse(hash));
  auto text = TRY(read_savepoint_delta(client, project.path, *project.handle, revision));
  auto changes = read_change_lines(*text);
  changes.sort();
  const std::optional<std::string> parent = parse_record_parent(*text);
  const bool folders_listed = delta_lists_folders(*text);
  text.reset();
  // A deleted path was a folder in the parent's tree, an added or modified
  // one is a folder in this save point's: a file replaced by a folder of the
  // same name is one of each, so the two trees are never mixed. The sets view
  // the list's paths, which stay where they are while marks are added.
  std::unordered_set<std::string_view> ancestors_before, ancestors_after;
  ancestors_before.reserve(changes.size() / 8);
  ancestors_after.reserve(changes.size() / 4);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto change = changes[i];
    auto& ancestors = change.kind == ChangeKind::Deleted ? ancestors_before : ancestors_after;
    std::string_view folder = change.path;
    // Deepest first: a folder already there brought all of its own.
    for (auto slash = folder.rfind('/'); slash != std::string_view::npos; slash = folder.rfind('/')) {
      folder = folder.substr(0, slash);
      if (!ancestors.insert(folder).second) break;
    }
  }
  std::vector<char> marked(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto change = changes[i];
    marked[i] = !change.is_folder() &&
                (change.kind == ChangeKind::Deleted ? ancestors_before : ancestors_after).contains(change.path);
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
