#include "zarn_client/change_list.hpp"

#include "base/utf8.hpp"
#include "core/text.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>

namespace corvane {
namespace {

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
    base::CodePoint ca = base::loose_code_point(a, i);
    base::CodePoint cb = base::loose_code_point(b, j);
    if (ca.value != cb.value) return ca.value < cb.value ? -1 : 1;
    i += ca.length;
    j += cb.length;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The sort keys of a list: each path's components lower-cased once. A path
// already in lower case is its own key, so the common list of plain names
// costs no second copy of its bytes.
class FoldedPaths {
 public:
  struct Key {
    std::uint64_t begin;  // in the list's bytes, or in text_ when folded
    std::uint32_t length;
    std::uint32_t index;
    bool trailing_slash;
    bool folded;
  };

  FoldedPaths(const ChangeList& list, const std::string& bytes) : list_(list), bytes_(bytes) {
    keys_.reserve(list.size());
    for (std::uint32_t i = 0; i < list.size(); ++i) keys_.push_back(fold(list[i].path, i));
  }

  std::vector<Key>& keys() { return keys_; }

  bool less(const Key& a, const Key& b) const {
    std::string_view x = text_of(a), y = text_of(b);
    // Components alike byte for byte are folders on both sides and compare
    // equal, so the comparison starts after the last slash the two share: in
    // a deep tree most of a path is its neighbour's.
    auto shared = static_cast<std::size_t>(std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin());
    if (auto slash = x.substr(0, shared).rfind('/'); slash != std::string_view::npos) {
      x.remove_prefix(slash + 1);
      y.remove_prefix(slash + 1);
    }
    while (true) {
      auto xs = x.find('/'), ys = y.find('/');
      bool x_folder = xs != std::string_view::npos || a.trailing_slash;
      bool y_folder = ys != std::string_view::npos || b.trailing_slash;
      if (x_folder != y_folder) return x_folder;
      if (int c = natural_compare_folded(x.substr(0, xs), y.substr(0, ys)); c != 0) return c < 0;
      if (xs == std::string_view::npos || ys == std::string_view::npos) {
        if ((xs == std::string_view::npos) != (ys == std::string_view::npos)) return xs == std::string_view::npos;
        if (int c = list_[a.index].path.compare(list_[b.index].path); c != 0) return c < 0;
        return a.index < b.index;  // equal paths keep their order
      }
      x.remove_prefix(xs + 1);
      y.remove_prefix(ys + 1);
    }
  }

 private:
  std::string_view text_of(const Key& key) const {
    const std::string& text = key.folded ? text_ : bytes_;
    return std::string_view(text).substr(key.begin, key.length);
  }

  Key fold(std::string_view path, std::uint32_t index) {
    Key key{static_cast<std::uint64_t>(path.data() - bytes_.data()), 0, index, false, false};
    while (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
      key.trailing_slash = true;
    }
    key.length = static_cast<std::uint32_t>(path.size());
    bool ascii = is_ascii(path);
    if (ascii && !has_ascii_upper(path)) return key;
    key.folded = true;
    key.begin = text_.size();
    for (std::size_t start = 0;;) {
      std::size_t end = path.find('/', start);
      std::string_view component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Lower-casing never makes a '/', so the joined components split back as they were.
      if (is_ascii(component)) {
        for (char c : component) text_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        text_ += to_lower(component);
      }
      if (end == std::string_view::npos) break;
      text_ += '/';
      start = end + 1;
    }
    key.length = static_cast<std::uint32_t>(text_.size() - key.begin);
    return key;
  }

  const ChangeList& list_;
  const std::string& bytes_;
  std::string text_;
  std::vector<Key> keys_;
};

}  // namespace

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

ChangeList::ChangeList(const std::vector<ChangeEntry>& entries) {
  std::size_t bytes = 0;
  for (const auto& entry : entries) bytes += entry.path.size();
  reserve(entries.size(), bytes);
  for (const auto& entry : entries) push_back(entry.path, change_kind_of(entry.kind));
}

void ChangeList::reserve(std::size_t changes, std::size_t path_bytes) {
  records_.reserve(changes);
  bytes_.reserve(path_bytes);
}

void ChangeList::push_back(std::string_view path, ChangeKind kind) {
  records_.push_back({bytes_.size(), static_cast<std::uint32_t>(path.size()), kind});
  bytes_.append(path);
}

ChangeView ChangeList::operator[](std::size_t index) const {
  const Record& record = records_[index];
  return {std::string_view(bytes_).substr(record.begin, record.length), record.kind};
}

void ChangeList::keep_only(const std::vector<bool>& keep) {
  std::size_t out = 0;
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

void ChangeList::sort() {
  if (records_.size() < 2) return;
  std::vector<Record> sorted;
  {
    FoldedPaths folded(*this, bytes_);
    auto& keys = folded.keys();
    auto less = [&](const auto& x, const auto& y) { return folded.less(x, y); };
    // The engine lists a tree in its own order, which is often already this
    // one: a pass over neighbours, whose bytes lie side by side, says so
    // without the sort's jumps across the whole list.
    if (std::is_sorted(keys.begin(), keys.end(), less)) return;
    // No two keys are equal, so stability buys nothing; the merges keep the
    // long sorted runs of the engine's order in place, where the quick sort
    // compares across the whole list at every level: the changes of a first
    // save point of 200,000 files were answered a fifth sooner.
    std::stable_sort(keys.begin(), keys.end(), less);
    sorted.reserve(records_.size());
    for (const auto& key : keys) sorted.push_back(records_[key.index]);
  }
  records_ = std::move(sorted);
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
  list.reserve(lines, bytes > 3 * lines ? bytes - 3 * lines : bytes);
  std::string scratch;
  for (std::string_view piece : pieces)
    for_each_output_line(piece, [&](std::string_view line) {
      auto change = parse_change_line_view(line, scratch);
      if (!change) return;
      list.push_back(change->path, change->letter == 'A' ? ChangeKind::Added
                                   : change->letter == 'M' ? ChangeKind::Modified
                                                           : ChangeKind::Deleted);
    });
  return list;
}

ChangeList read_change_lines(std::string_view output) { return read_change_lines(std::span(&output, 1)); }

}  // namespace corvane
