#pragma once
// Every path present at a save point, replayed from the branch's deltas. A
// save point may hold a million files: the list keeps every path's bytes in
// one buffer and a small record per path, never a tree of strings.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class RevisionFiles {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // In byte order, each path once, without a trailing "/" unless marked.
  std::string_view path(std::size_t index) const;
  // The save point that last added or modified the path.
  const std::string& savepoint(std::size_t index) const { return savepoints_[records_[index].savepoint]; }
  // Marks the path as a folder's: a "/" after it. The order stays as it was.
  void mark_folder(std::size_t index);
  // One flag a path: true where other paths lie below it; read before any mark.
  std::vector<bool> folders_above_others() const;

  // Every delta read said "Folders: listed": an entry that is no ancestor of
  // another is a file, and no engine run need tell.
  bool folders_listed = true;

 private:
  friend class RevisionFilesReplay;
  struct Record {
    std::uint64_t begin;
    std::uint32_t length;
    std::uint32_t savepoint;  // in savepoints_
  };
  // Every path is followed by a "/" here, so that a mark takes no move.
  std::string bytes_;
  std::vector<Record> records_;
  std::vector<std::string> savepoints_;
};

struct SavepointDelta {
  std::string savepoint;
  std::shared_ptr<const std::string> text;  // "revision info --delta" output
};

// The files after the deltas, oldest first: each deletes the paths of its
// "D" lines, then adds or replaces those of its "A" and "M" lines.
RevisionFiles replay_revision_files(std::span<const SavepointDelta> deltas);

// The files as of the target; "unknownRevision::…" when the target is not on
// the current branch.
ErrorOr<RevisionFiles> list_revision_files(ZarnClient& client, std::string_view project_path, const RevisionId& target);

// Path -> the save point that last added or modified it, as of the target,
// for the readers of a few paths.
ErrorOr<std::map<std::string, std::string>> list_files_at_revision(ZarnClient& client, std::string_view project_path,
                                                                   const RevisionId& target);

}  // namespace corvane
