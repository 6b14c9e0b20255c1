#pragma once
// A working copy's changes held compactly: every path's bytes in one buffer
// and a small fixed record per change. A first save point of a million files
// lists a million changes, and a pair of strings for each outweighed the
// engine's own work.

#include "zarn_client/history_records.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class ChangeKind : std::uint8_t { Added, Modified, Deleted };

// "added", "modified" or "deleted"; none (Modified) for any other text.
std::string_view change_kind_name(ChangeKind kind);
ChangeKind change_kind_of(std::string_view name);

struct ChangeView {
  std::string_view path;  // project-relative, "/" separated; a folder ends with "/"
  ChangeKind kind = ChangeKind::Added;
  bool is_folder() const { return path.ends_with('/'); }
};

class ChangeList {
 public:
  ChangeList() = default;
  ChangeList(std::initializer_list<ChangeEntry> entries);
  explicit ChangeList(const std::vector<ChangeEntry>& entries);

  void reserve(std::size_t changes, std::size_t path_bytes);
  void push_back(std::string_view path, ChangeKind kind);
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ChangeView operator[](std::size_t index) const;

  // Keeps the changes whose flag is set, in their order; `keep` has one flag a change.
  void keep_only(const std::vector<bool>& keep);
  // Marks the change's path as a folder's: a "/" after it, unless it ends with one.
  void mark_folder(std::size_t index);
  // Change-list order: folder components first, then natural, case-folded
  // order. Answers where each change came from (none: the list stood in that
  // order), for a caller holding something beside each change.
  std::vector<std::uint32_t> sort();

  std::vector<ChangeEntry> to_entries() const;

 private:
  struct Record {
    std::uint64_t begin;
    std::uint32_t length;
    ChangeKind kind;
  };
  // Every path is followed by a "/" here, so that a path found to be a
  // folder's takes its mark in place.
  std::string bytes_;
  std::vector<Record> records_;
};

// The change lines of an engine output ("A path", "M path", "D path"), in the
// order they stand; every other line is skipped. In pieces, every piece but
// the last ends a line (`output_pieces.hpp`).
ChangeList read_change_lines(std::string_view output);
ChangeList read_change_lines(std::span<const std::string_view> pieces);

}  // namespace corvane
