#include "delta.hpp"

#include <algorithm>
#include <cstring>

namespace zarn {

namespace {

struct Unreadable {};  // a folder of either tree did not read; walk_delta names it

bool is_folder(const git_tree_entry* entry) { return git_tree_entry_type(entry) == GIT_OBJECT_TREE; }

// A save point's changes as a folder sees them: entries no folder gets (links, submodules) are
// none of them, so a file that became a link reads as deleted.
bool folder_side(const git_tree_entry* entry) {
  const git_filemode_t mode = git_tree_entry_filemode_raw(entry);
  return mode != GIT_FILEMODE_LINK && mode != GIT_FILEMODE_COMMIT;
}

// How two names of one folder sort within full paths: a folder's as its name and a slash.
int compare_names(std::string_view a, bool a_folder, std::string_view b, bool b_folder) {
  const size_t shared = std::min(a.size(), b.size());
  if (int order = std::memcmp(a.data(), b.data(), shared)) return order;
  const int a_next = shared < a.size() ? static_cast<unsigned char>(a[shared]) : a_folder ? '/' : 0;
  const int b_next = shared < b.size() ? static_cast<unsigned char>(b[shared]) : b_folder ? '/' : 0;
  if (a_next != b_next) return a_next - b_next;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;  // only names holding a slash
}

int compare(const git_tree_entry* a, const git_tree_entry* b) {
  return compare_names(git_tree_entry_name(a), is_folder(a), git_tree_entry_name(b), is_folder(b));
}

// A folder's entries in path order (a tree from elsewhere may hold them in any order), without
// the names zarn keeps for itself: nothing at or under them is a change a folder sees.
std::vector<const git_tree_entry*> entries_of(git_tree* tree) {
  std::vector<const git_tree_entry*> entries;
  if (!tree) return entries;
  entries.reserve(git_tree_entrycount(tree));
  for (size_t i = 0; i < git_tree_entrycount(tree); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    if (!has_skipped_component(git_tree_entry_name(entry))) entries.push_back(entry);
  }
  auto before = [](const git_tree_entry* a, const git_tree_entry* b) { return compare(a, b) < 0; };
  if (!std::is_sorted(entries.begin(), entries.end(), before)) std::stable_sort(entries.begin(), entries.end(), before);
  return entries;
}

// An entry of the old tree, of the new one, or the two entries of one name.
struct Pair {
  const git_tree_entry* before = nullptr;
  const git_tree_entry* after = nullptr;
  const git_tree_entry* any() const { return before ? before : after; }
};

std::vector<Pair> paired(git_tree* before, git_tree* after) {
  const auto olds = entries_of(before), news = entries_of(after);
  std::vector<Pair> pairs;
  pairs.reserve(std::max(olds.size(), news.size()));
  size_t i = 0, j = 0;
  while (i < olds.size() || j < news.size()) {
    const int order = i == olds.size() ? 1 : j == news.size() ? -1 : compare(olds[i], news[j]);
    if (order < 0) pairs.push_back({olds[i++], nullptr});
    else if (order > 0) pairs.push_back({nullptr, news[j++]});
    else pairs.push_back({olds[i++], news[j++]});
  }
  return pairs;
}

TreePtr subtree(git_tree* owner, const git_tree_entry* entry) {
  TreePtr tree;
  if (git_tree_lookup(&tree, git_tree_owner(owner), git_tree_entry_id(entry)) < 0) throw Unreadable{};
  return tree;
}

// Whether a folder present on one side only holds anything a line names.
bool has_lines(git_tree* tree) {
  for (const git_tree_entry* entry : entries_of(tree)) {
    if (!is_folder(entry) && folder_side(entry)) return true;
    if (is_folder(entry) && has_lines(subtree(tree, entry).get())) return true;
  }
  return false;
}

class Walk {
 public:
  Walk(FolderLines form, const DeltaLine& line) : form_(form), line_(line) {}

  // `path`: the folder's path and a slash ("" at the top); either tree may be null.
  void folder(std::string& path, git_tree* before, git_tree* after) {
    const std::vector<Pair> pairs = paired(before, after);
    const auto early = early_folder_lines(path, before, after, pairs);
    auto next_early = early.begin();
    for (size_t i = 0; i < pairs.size(); ++i) {
      for (; next_early != early.end() && next_early->at == i; ++next_early)
        if (next_early->lines) emit(next_early->kind, next_early->path);
      const Pair& pair = pairs[i];
      const size_t at = path.size();
      path += git_tree_entry_name(pair.any());
      if (!is_folder(pair.any())) file(path, pair);
      else if (pair.before && pair.after) {
        if (!git_oid_equal(git_tree_entry_id(pair.before), git_tree_entry_id(pair.after))) {
          TreePtr before_tree = subtree(before, pair.before), after_tree = subtree(after, pair.after);
          path += '/';
          folder(path, before_tree.get(), after_tree.get());
        }
      } else if (const Early* owned = early_of(early, i); !owned) {
        one_sided(path, pair.before ? before : after, pair);
      } else if (owned->lines) {
        TreePtr tree = subtree(pair.before ? before : after, pair.any());
        path += '/';
        folder(path, pair.before ? tree.get() : nullptr, pair.after ? tree.get() : nullptr);
      }
      path.resize(at);
    }
  }

 private:
  // A folder line that must go out before entries of its folder's parent: a bare name sorts
  // ahead of the siblings whose names extend it by a byte below the slash ("x.txt" between
  // "x" and "x/…"), so whether the folder has lines is asked before those are walked.
  struct Early {
    size_t at;     // before this pair
    size_t owner;  // the folder's pair
    char kind;
    std::string path;
    bool lines;  // none: nothing inside the folder has a line either
  };

  std::vector<Early> early_folder_lines(const std::string& path, git_tree* before, git_tree* after,
                                        const std::vector<Pair>& pairs) const {
    std::vector<Early> early;
    if (form_ != FolderLines::Bare) return early;
    for (size_t i = 1; i < pairs.size(); ++i) {
      const Pair& pair = pairs[i];
      if (!is_folder(pair.any()) || (pair.before && pair.after)) continue;
      const std::string_view name = git_tree_entry_name(pair.any());
      auto extends = [&](size_t at) {
        const git_tree_entry* entry = pairs[at].any();
        return compare_names(git_tree_entry_name(entry), is_folder(entry), name, false) > 0;
      };
      if (!extends(i - 1)) continue;
      size_t first = i - 1;
      while (first > 0 && extends(first - 1)) --first;
      const bool lines = has_lines(subtree(pair.before ? before : after, pair.any()).get());
      early.push_back({first, i, pair.before ? 'D' : 'A', path + std::string(name), lines});
    }
    // Several folders' lines before one pair go out in the order of their names.
    std::stable_sort(early.begin(), early.end(), [](const Early& a, const Early& b) {
      return a.at != b.at ? a.at < b.at : a.path < b.path;
    });
    return early;
  }

  static const Early* early_of(const std::vector<Early>& early, size_t owner) {
    auto it = std::find_if(early.begin(), early.end(), [owner](const Early& e) { return e.owner == owner; });
    return it == early.end() ? nullptr : &*it;
  }

  // A folder on one side only: its line goes out just before the first line inside it, and not
  // at all when nothing inside has one.
  void one_sided(std::string& path, git_tree* owner, const Pair& pair) {
    TreePtr tree = subtree(owner, pair.any());
    const bool listed = form_ != FolderLines::None;
    if (listed) pending_.push_back({pair.before ? 'D' : 'A', form_ == FolderLines::Slash ? path + "/" : path});
    path += '/';
    folder(path, pair.before ? tree.get() : nullptr, pair.after ? tree.get() : nullptr);
    if (listed) {
      pending_.pop_back();
      flushed_ = std::min(flushed_, pending_.size());
    }
  }

  void file(const std::string& path, const Pair& pair) {
    const bool before = pair.before && folder_side(pair.before);
    const bool after = pair.after && folder_side(pair.after);
    if (pair.before && pair.after) {
      const git_filemode_t old_mode = git_tree_entry_filemode_raw(pair.before);
      const git_filemode_t new_mode = git_tree_entry_filemode_raw(pair.after);
      const git_oid* id = git_tree_entry_id(pair.after);
      const bool same_kind = (old_mode & 0170000) == (new_mode & 0170000);
      if (same_kind && old_mode == new_mode && git_oid_equal(git_tree_entry_id(pair.before), id) &&
          !git_oid_is_zero(id))
        return;
      if (same_kind && before && after) {
        emit('M', path);
        return;
      }
    }
    if (before) emit('D', path);
    if (after) emit('A', path);
  }

  void emit(char kind, std::string_view path) {
    for (; flushed_ < pending_.size(); ++flushed_) line_(pending_[flushed_].first, pending_[flushed_].second);
    line_(kind, path);
  }

  FolderLines form_;
  const DeltaLine& line_;
  std::vector<std::pair<char, std::string>> pending_;  // the one-sided folders the walk is in
  size_t flushed_ = 0;                                 // those of them already listed
};

}  // namespace

void walk_delta(const DeltaSide& before, const DeltaSide& after, FolderLines form, FolderChecks checks,
                const DeltaLine& line) {
  // Each folder is read once and dropped: libgit2's cache would keep all of them to the end.
  //
  // Lines for showing also leave out hashing each folder's record again to see that it is the one
  // its id names (a sixth of a large delta's time). Such lines only list names on a screen: no
  // byte of them reaches a user's files or leaves the machine. The record's compressed stream
  // carries its own check (zlib's adler32 and the lengths the loose reader holds it to), so a torn
  // or cut record still fails here; what the hash alone adds is a record whole in itself but
  // stored under another id. Every run that acts on a folder (a restore's plan, which reads whole
  // deltas, a checkout, a copy, `file write`, `repository verify`, the gate on what a fetch
  // brings) reads it with the hash checked and refuses it there. git lists a commit's changes
  // the same way: only its fsck hashes what it reads.
  const bool skip_hash = checks == FolderChecks::ForShowing;
  git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
  if (skip_hash) git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  struct ChecksBack {
    bool hash;
    ~ChecksBack() {
      if (hash) git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
      git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 1);
    }
  } checks_back{skip_hash};
  try {
    std::string path;
    Walk(form, line).folder(path, before.tree, after.tree);
  } catch (const Unreadable&) {
    if (!before.tree || unreadable_folder(after.tree)) throw unreadable_tree(after.tree, after.save_point);
    throw unreadable_tree(before.tree, before.save_point);
  }
}

}  // namespace zarn
