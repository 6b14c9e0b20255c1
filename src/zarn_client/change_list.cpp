/*
 * Stores a list of changes as small records that point into one shared byte buffer, and fills it
 * from engine output or from plain entries. Appending writes the path and a spare "/" to the
 * buffer; filtering and sorting move only records, so their offsets stay valid. Views handed out
 * point into that buffer and must not be kept across an append or a filter that empties the list.
 */
#include "zarn_client/change_list.hpp"

#include "zarn_client/change_order.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>

namespace corvane {

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Deleted: return "deleted";
    case ChangeKind::Modified: break;
  }
  return "modified";
}

ChangeKind change_kind_of(std::string_view name) {
  if (name == "added") return ChangeKind::Added;
  if (name == "deleted") return ChangeKind::Deleted;
  return ChangeKind::Modified;
}

ChangeList::ChangeList(std::initializer_list<ChangeEntry> entries) {
  for (const auto& entry : entries) push_back(entry.path, change_kind_of(entry.kind));
}

// The path lengths are summed first so that both buffers can be reserved before anything is added.
ChangeList::ChangeList(const std::vector<ChangeEntry>& entries) {
  std::size_t bytes = 0;
  for (const auto& entry : entries) bytes += entry.path.size();
  reserve(entries.size(), bytes);
  for (const auto& entry : entries) push_back(entry.path, change_kind_of(entry.kind));
}

// One more byte per change covers the "/" stored after each path.
void ChangeList::reserve(std::size_t changes, std::size_t path_bytes) {
  records_.reserve(changes);
  bytes_.reserve(path_bytes + changes);
}

void ChangeList::push_back(std::string_view path, ChangeKind kind) {
  // The offset is taken before the append. "a.txt" then "b.c" gives records (0, 5) and (6, 3) over
  // the bytes "a.txt/b.c/"; the lengths leave out the spare "/".
  records_.push_back({bytes_.size(), static_cast<std::uint32_t>(path.size()), kind});
  bytes_.append(path);
  bytes_ += '/';
}

void ChangeList::mark_folder(std::size_t index) {
  Record& record = records_[index];
  // Lengthening the record takes in the spare "/" already stored: "src" goes from 3 to 4 and reads
  // "src/". A second call changes nothing. The zero test comes first because an empty path has no
  // last byte to look at.
  if (record.length == 0 || bytes_[record.begin + record.length - 1] != '/') ++record.length;
}

ChangeView ChangeList::operator[](std::size_t index) const {
  const Record& record = records_[index];
  return {std::string_view(bytes_).substr(record.begin, record.length), record.kind};
}

void ChangeList::keep_only(const std::vector<bool>& keep) {
  std::size_t out = 0;
  // Compacts in place: `out` never passes `i`, so no record is overwritten before it is read.
  // Flags 1, 0, 1 move record 2 into slot 1.
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (keep[i]) records_[out++] = records_[i];
  records_.resize(out);
  // A list filtered whole lets its bytes go; a partly filtered one keeps them, unreferenced.
  if (records_.empty()) {
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  records_.shrink_to_fit();
}

// In the result, position k holds the old index of the change now at k: 2, 0, 1 means the former
// third change comes first. A caller must reorder its parallel data the same way.
std::vector<std::uint32_t> ChangeList::sort() {
  auto order = change_list_order(size(), [this](std::size_t i) { return (*this)[i].path; });
  if (order.empty()) return order;
  std::vector<Record> sorted;
  sorted.reserve(records_.size());
  for (auto i : order) sorted.push_back(records_[i]);
  records_ = std::move(sorted);
  return order;
}

std::vector<ChangeEntry> ChangeList::to_entries() const {
  std::vector<ChangeEntry> entries;
  entries.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    auto change = (*this)[i];
    entries.push_back({std::string(change.path), std::string(change_kind_name(change.kind))});
  }
  return entries;
}

ChangeList read_change_lines(std::span<const std::string_view> pieces) {
  ChangeList list;
  // Sized for plain names, one change a line ("A " and the line's end around each),
  // so that the buffer is neither regrown nor much larger than the names.
  std::size_t lines = 1, bytes = 0;
  for (std::string_view piece : pieces) {
    lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    bytes += piece.size();
  }
  // The comparison guards the unsigned subtraction: empty output counts as 1 line and 0 bytes, and
  // 0 - 3 would wrap to a huge reservation.
  list.reserve(lines, bytes > 3 * lines ? bytes - 3 * lines : bytes);
  std::string scratch;
  for (std::string_view piece : pieces)
    for_each_output_line(piece, [&](std::string_view line) {
      auto change = parse_change_line_view(line, scratch);
      if (!change) return;
      // The path is copied into the list at once, so `scratch` can be reused for the next line.
      // Any letter other than A and M is recorded as a deletion, so the parser must let through
      // only the three change letters.
      list.push_back(change->path, change->letter == 'A' ? ChangeKind::Added
                                   : change->letter == 'M' ? ChangeKind::Modified
                                                           : ChangeKind::Deleted);
    });
  return list;
}

ChangeList read_change_lines(std::string_view output) { return read_change_lines(std::span(&output, 1)); }

}  // namespace corvane
