/*
 * Carries out the commands on a repository: recording save points, showing history and files,
 * checking objects, packing them and creating the repository itself. Results are appended to
 * out(), and failures are thrown, with Damaged kept for stored data that cannot be read. A commit
 * passes through cmd_commit to commit_tree, which share the pending file, the staged journal, the
 * branch and the position and change them in a fixed order. Verify and gc start from the same
 * roots. Store paths are relative, so the process must stand in the project folder.
 */
#include "commands.hpp"
#include "test_seams.hpp"

#include "cancel.hpp"
#include "delta.hpp"
#include "scan.hpp"
#include "staging.hpp"
#include "store.hpp"
#include "worktree.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

// Takes plain decimal digits only, so a sign or a space is refused. The limit of 12 characters
// keeps the largest value at 999999999999, which a 64-bit size_t holds without overflow. Leading
// zeros are accepted: `042` is 42.
size_t parse_count(const std::string& text) {
  if (text.empty() || text.size() > 12) throw Fail("Invalid count: " + text);
  size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Fail("Invalid count: " + text);
    count = count * 10 + static_cast<size_t>(c - '0');
  }
  return count;
}

// A NOW value of `1000+60` gives the first save point time 1000 and the third 1000 + 60 * 2 =
// 1120. Without the `+` part each depth gets the same time, and depths 0 and 1 both get the base.
int64_t commit_time_for(size_t depth) {
  std::string now = seams::value("NOW");
  if (now.empty()) return now_epoch();
  auto plus = now.find('+');
  int64_t base = std::stoll(now.substr(0, plus));
  int64_t step = plus == std::string::npos ? 0 : std::stoll(now.substr(plus + 1));
  return base + step * static_cast<int64_t>(depth > 0 ? depth - 1 : 0);
}

// Writes the commit object, then moves the branch and brings the local records in line with it.
// Depth counts save points from 1, so a first one has depth 1 and a child one more than its
// parent. A throw before the branch moves leaves the staged journal and the position as they were.
git_oid commit_tree(Repo& repo, const git_oid& tree_id, const std::string& message, const std::optional<git_oid>& head) {
  TreePtr tree;
  gitcheck(git_tree_lookup(&tree, repo.git(), &tree_id), "cannot read the staged tree");
  CommitPtr parent;
  size_t depth = 1;
  if (head) {
    if (git_commit_lookup(&parent, repo.git(), &*head) < 0)
      throw Damaged("the branch head " + oid_hex(*head) + " cannot be read: " + git_last_error());
    depth = repo.depth(*head) + 1;
  }
  SigPtr signature;
  gitcheck(git_signature_new(&signature, "zarn", "zarn@localhost", commit_time_for(depth), 0), "cannot make signature");
  const git_commit* parents[1] = {parent.get()};
  git_oid id;
  // With no ref name given, libgit2 only writes the object; the branch is moved separately below,
  // once the pending file exists.
  gitcheck(git_commit_create(&id, repo.git(), nullptr, signature.get(), signature.get(), nullptr, message.c_str(), tree.get(),
                             head ? 1 : 0, parents),
           "cannot write the save point");
  crash_point("commit:object");
  // Before the branch moves a stop leaves only an object nothing names; from here on the run
  // finishes, so a stopped commit never leaves a branch moved but its save point half recorded.
  begin_final_step();
  pause_point("commit:final");
  // The pending file holds the old and new ids on one line, with the zero id as the old one for a
  // first save point. It is written before the branch moves, so an interrupted run leaves both
  // ends of the move on record.
  std::string old = head ? oid_hex(*head) : zero_hex();
  write_file_atomic(pending_path, old + " " + oid_hex(id) + "\n");
  crash_point("commit:pending");
  RefPtr ref;
  // The matching form moves the branch only if it still points at the head this commit was built
  // on. For a first save point, force is 0, so the call fails if the branch has appeared
  // meanwhile. Either way another run's save point is not overwritten.
  int rc = head ? git_reference_create_matching(&ref, repo.git(), repo.branch_ref().c_str(), &id, 1, &*head, "commit")
                : git_reference_create(&ref, repo.git(), repo.branch_ref().c_str(), &id, 0, "commit");
  if (rc < 0) {
    std::string why = git_last_error();
    ::unlink(pending_path);
    throw Fail("Invalid head: cannot move " + repo.branch_ref() + ": " + why);
  }
  crash_point("commit:ref");
  clear_staged();  // all of it is in the commit now
  crash_point("commit:staged");
  // The position follows the branch, because cmd_commit refuses to work when the two differ.
  repo.set_position(oid_hex(id));
  crash_point("commit:position");
  repo.remember_depth(id, depth);
  return id;  // `pending` stays until the caller has handed on all it owes the scan
}

// Builds the new tree from the staged journal, passes the staged versions on to the scan, and only
// then lets commit_tree move the branch. Afterwards it keeps a map of the tree for the quick
// status and removes the pending file. A journal whose result equals the current tree is refused
// just as an empty one is.
void cmd_commit(Repo& repo, const std::string& message) {
  auto head = repo.head();
  std::string head_hex = head ? oid_hex(*head) : "";
  // With no save point yet both sides are empty strings, so a first commit passes.
  if (head_hex != repo.position()) throw Fail("Invalid head: the current revision is not the branch head");
  TreePtr current = repo.current_tree();
  std::optional<EditedTree> edited;
  // A first save point's kept map, gathered while its tree is written.
  std::unique_ptr<TreeMapWriter> fresh_map;
  std::vector<std::string> fresh_dirs;
  // Paths whose version the scan did not take go to the dirty list, so the quick status re-reads
  // them from disk. They go as they come: a first save point of a project without a kept scan
  // names every file. Listed early, a path is only read again for nothing.
  std::string unsettled;
  // Set once a batch could not be recorded. Later batches are then dropped rather than tried, and
  // the quick status is invalidated after the commit, since its dirty list would lack paths.
  bool unrecorded = false;
  auto record_unsettled = [&] {
    try {
      if (!unrecorded && !unsettled.empty()) record_dirty(unsettled);
    } catch (const Fail&) {
      unrecorded = true;
    }
    unsettled.clear();
  };
  git_oid tree_id;
  {
    const JournalByPath sorted = JournalByPath::load();
    if (sorted.empty()) throw Fail("Nothing staged");
    if (current) {
      // Freed before the commit's own work.
      const StagedJournal journal = StagedJournal::load();
      TreeFiles base(current.get(), false);
      BaseFiles base_files{[&](std::string_view& path, git_oid& id) { return base.next(path, id); },
                           [&] { return base.dirs(); }};
      edited = edit_tree(repo, current.get(), base_files, journal);
      // edit_tree may return nothing; staged_tree then builds the tree, and the map is made later
      // by reading that tree back.
      tree_id = edited ? edited->id : staged_tree(repo, current.get(), journal);
    } else {
      fresh_map = std::make_unique<TreeMapWriter>();
      auto on_file = [&](std::string_view path, const git_oid& version) {
        check_cancel();
        fresh_map->file(path, version);
      };
      tree_id = fresh_tree(repo, sorted, on_file, fresh_dirs);
    }
    check_cancel();
    // Paths are gathered with a NUL after each and recorded once 1 MiB (1048576 bytes) has built
    // up, so a project with very many files doesn't hold them all in memory. The call after the
    // loop writes the remainder.
    hand_versions_to_scan(sorted, [&](std::string_view path) {
      unsettled.append(path);
      unsettled += '\0';
      if (unsettled.size() >= (1u << 20)) record_unsettled();
    });
    record_unsettled();
  }
  // Without a current tree the comparison is made against git's empty tree, so a first save point
  // with no files in it is refused too.
  git_oid current_tree_id;
  if (current) current_tree_id = *git_tree_id(current.get());
  else git_oid_fromstr(&current_tree_id, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  if (git_oid_equal(&tree_id, &current_tree_id)) throw Fail("Nothing staged");
  git_oid id = commit_tree(repo, tree_id, message, head);
  // The map comes from whichever way the tree was built: the fresh writer, the edit, or a walk
  // over the finished tree. It is finished only now, because until the branch has moved the tree
  // may never become current.
  try {
    if (fresh_map) fresh_map->finish(tree_id, fresh_dirs);
    else if (edited) edited->map->finish(tree_id, edited->dirs);
    else {
      TreePtr nt;
      gitcheck(git_tree_lookup(&nt, repo.git(), &tree_id), "cannot read the new tree");
      keep_tree_map(nt.get());
    }
  } catch (const Fail&) {
    // Only a shortcut for the quick status, and the save point already stands.
  }
  // This comes before the pending file is removed, so a run killed in between still leaves the
  // mark of unfinished work.
  if (unrecorded) invalidate_quick();
  crash_point("commit:handed");
  ::unlink(pending_path);
  CommitPtr commit;
  gitcheck(git_commit_lookup(&commit, repo.git(), &id), "cannot read the new save point");
  print_record(commit.get());
}

// Follows first parents only and stops at count or at the save point without a parent, whichever
// comes first. Asking for 3 in a history of 2 prints two records with one blank line between them;
// a count of 0 prints nothing.
void cmd_history_from(git_repository* repo, const git_oid& start, size_t count) {
  git_oid id = start;
  for (size_t i = 0; i < count; ++i) {
    // Every id here comes from the history itself (a branch head, a parent, a resolved
    // revision): one that does not read is damage.
    CommitPtr commit;
    if (int rc = git_commit_lookup(&commit, repo, &id); rc < 0) {
      if (rc == GIT_ENOTFOUND) missing_save_point(oid_hex(id));
      throw Damaged("save point " + oid_hex(id) + " cannot be read: " + git_last_error());
    }
    if (i) out() += "\n";
    print_record(commit.get());
    if (git_commit_parentcount(commit.get()) == 0) break;
    // The id is copied, since the pointer belongs to the commit, which is freed at the end of this
    // pass.
    id = *git_commit_parent_id(commit.get(), 0);
  }
}

void cmd_revision_info(git_repository*, git_commit* commit, RevisionInfo what) {
  const bool delta = what != RevisionInfo::Record;
  // `0` turns folder lines off, `slash` picks the slash form, and other values, the empty one
  // included, give the bare form. The plain record is treated as `0`, so its header doesn't
  // promise folder lines that never follow.
  std::string form = delta ? seams::value("FOLDER_LINES") : "0";
  // Only blobs reach a delta's lines besides the folder lines, so a reader
  // told so needs no question about which of them are folders.
  print_record(commit, form != "0" ? "Folders: listed\n" : "");
  if (!delta) return;
  const std::string hex = oid_hex(*git_commit_id(commit));
  TreePtr new_tree, old_tree;
  if (git_commit_tree(&new_tree, commit) < 0)
    throw Damaged("the files of save point " + hex + " cannot be read: " + git_last_error());
  std::string parent_hex;
  if (git_commit_parentcount(commit) > 0) {
    CommitPtr parent;
    // Taken from the child before the parent is looked up, so the error can name a parent that
    // doesn't read. For a first save point it stays empty and old_tree stays null.
    parent_hex = oid_hex(*git_commit_parent_id(commit, 0));
    if (git_commit_parent(&parent, commit, 0) < 0)
      throw Damaged("save point " + parent_hex + " before " + hex + " cannot be read: " + git_last_error());
    if (git_commit_tree(&old_tree, parent.get()) < 0)
      throw Damaged("the files of save point " + parent_hex + " cannot be read: " + git_last_error());
  }
  const FolderLines folders = form == "0" ? FolderLines::None : form == "slash" ? FolderLines::Slash : FolderLines::Bare;
  std::string& lines = out();
  lines += "\n";
  const FolderChecks checks = what == RevisionInfo::ShownDelta ? FolderChecks::ForShowing : FolderChecks::Whole;
  walk_delta({old_tree.get(), parent_hex}, {new_tree.get(), hex}, folders, checks, [&lines](char kind, std::string_view path) {
    lines += kind;
    lines += ' ';
    append_quoted_path(lines, path);
    lines += '\n';
  });
}

// ---- file commands ----
// A backslash is a character of a name here like any other, never a separator.
static std::string lookup_key(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (path.starts_with("./")) path.erase(0, 2);
  // `././src/` comes out as `src`, while `/` comes out empty. Callers treat the empty key as
  // naming no file, so the top folder itself can't be asked for.
  return path;
}

// A path that the save point doesn't hold is left out without an error, so callers match records
// by their Path line, not by position. The zero revision has no tree and prints nothing.
void cmd_file_info(Repo& repo, const std::string& rev, const std::vector<std::string>& paths) {
  TreePtr tree;
  if (rev != zero_hex()) tree = repo.tree_of(rev);
  bool first = true;
  for (auto& raw : paths) {
    std::string key = lookup_key(raw);
    if (!tree || key.empty()) continue;
    git_tree_entry* entry = nullptr;
    if (int found = git_tree_entry_bypath(&entry, tree.get(), key.c_str()); found != 0) {
      if (found == GIT_ENOTFOUND) continue;
      throw Damaged("the folders of " + quote_path(raw) + " at save point " + rev + " cannot be read: " + git_last_error());
    }
    std::string record = "Path: " + quote_path(raw) + "\n";
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
      size_t length = 0;
      git_object_t type;
      // Only the size is needed, so the header is asked for instead of the content. The entry is
      // owned by this function and must be freed on the throwing path as well.
      if (git_odb_read_header(&length, &type, repo.odb(), git_tree_entry_id(entry)) < 0) {
        std::string why = git_last_error();
        git_tree_entry_free(entry);
        throw Damaged("the stored version of " + quote_path(raw) + " at save point " + rev + " cannot be read: " + why);
      }
      record += "Size: " + std::to_string(length) + "\nType: file\n";
    } else {
      record += "Type: directory\n";
    }
    record += "Hash: " + oid_hex(*git_tree_entry_id(entry)) + "\n";
    git_tree_entry_free(entry);
    // The blank line goes before each record but the first printed one, so skipped paths leave no
    // gaps.
    if (!first) out() += "\n";
    first = false;
    out() += record;
  }
}

namespace {

void write_version(Repo& repo, git_tree* tree, const std::string& rev, const std::string& path, const std::string& output) {
  std::string key = lookup_key(path);
  git_tree_entry* entry = nullptr;
  // A missing tree, as for the zero revision, and an empty key are treated as not found, which
  // gives the plain failure and not a report of damage.
  int found = !tree || key.empty() ? GIT_ENOTFOUND : git_tree_entry_bypath(&entry, tree, key.c_str());
  if (found != 0 && found != GIT_ENOTFOUND)
    throw Damaged("the folders of " + quote_path(path) + " at save point " + rev + " cannot be read: " + git_last_error());
  if (found != 0) throw Fail("No file " + quote_path(path) + " at revision " + rev);
  bool blob = git_tree_entry_type(entry) == GIT_OBJECT_BLOB;
  // Copied before the entry is freed, because the pointer leads into the entry.
  git_oid id = *git_tree_entry_id(entry);
  git_tree_entry_free(entry);
  if (!blob) throw Fail("No file " + quote_path(path) + " at revision " + rev + ": it is a folder");
  // write_blob_file knows only the object id, so the damage is thrown again with the path and save
  // point the user asked for.
  try {
    write_blob_file(repo.odb(), id, output);
  } catch (const Damaged& damage) {
    throw Damaged("the stored version of " + quote_path(path) + " at save point " + rev + " " + damage.reason);
  }
}

}  // namespace

void cmd_file_write(Repo& repo, const std::string& rev, const std::string& path, const std::string& output) {
  TreePtr tree;
  if (rev != zero_hex()) tree = repo.tree_of(rev);
  write_version(repo, tree.get(), rev, path, output);
}

void cmd_file_write_many(Repo& repo, const std::vector<FileWrite>& writes) {
  std::map<std::string, TreePtr> trees;  // each save point's tree is read once
  for (auto& write : writes) {
    // A null tree is stored for the zero revision too. For revisions A, B, A, tree_of is called
    // twice. Writes run in the given order, and a failure stops the rest without undoing the
    // earlier ones.
    auto [at, fresh] = trees.try_emplace(write.revision);
    if (fresh && write.revision != zero_hex()) at->second = repo.tree_of(write.revision);
    write_version(repo, at->second.get(), write.revision, write.path, write.output);
  }
}

void cmd_file_hash(const std::vector<std::string>& paths) {
  bool first = true;
  for (auto& raw : paths) {
    std::string key = lookup_key(raw);
    if (key.empty() || has_skipped_component(key)) continue;
    struct stat info;
    // lstat doesn't follow links, so a symbolic link is neither file nor folder here and is passed
    // over below, like a path that doesn't exist.
    if (::lstat(key.c_str(), &info) != 0) continue;
    std::string record = "Path: " + quote_path(raw) + "\n";
    if (S_ISREG(info.st_mode)) {
      git_oid id;
      // This computes the blob id from the file on disk without storing anything, so it can be
      // compared with the Hash line of cmd_file_info.
      if (git_odb_hashfile(&id, key.c_str(), GIT_OBJECT_BLOB) < 0) throw Fail("cannot read " + quote_path(key) + ": " + git_last_error());
      record += "Size: " + std::to_string(info.st_size) + "\nType: file\nHash: " + oid_hex(id) + "\n";
    } else if (S_ISDIR(info.st_mode)) {
      record += "Type: directory\n";
    } else {
      continue;
    }
    if (!first) out() += "\n";
    first = false;
    out() += record;
  }
}

// ---- verify / gc ----
namespace {

std::vector<git_oid> roots(Repo& repo) {
  std::vector<git_oid> found;
  git_reference_iterator* it = nullptr;
  gitcheck(git_reference_iterator_new(&it, repo.git()), "cannot list refs");
  git_reference* ref = nullptr;
  int rc;
  while ((rc = git_reference_next(&ref, it)) == 0) {
    git_reference* resolved = nullptr;
    // A symbolic ref is followed to the direct one, whose target is an object id. A ref that leads
    // nowhere adds no root. Several refs may give the same id, so callers must cope with
    // duplicates.
    if (git_reference_resolve(&resolved, ref) == 0) {
      found.push_back(*git_reference_target(resolved));
      git_reference_free(resolved);
    }
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  // The iterator stops at a ref file it cannot parse: an emptied or garbled branch.
  if (rc != GIT_ITEROVER) throw Damaged("a branch cannot be read: " + git_last_error());
  repo.head();  // the current branch must read, whatever the iterator made of it
  // The position can differ from the branch head, so its save point counts as a root of its own.
  if (!repo.position().empty()) {
    git_oid id;
    git_oid_fromstr(&id, repo.position().c_str());
    found.push_back(id);
  }
  return found;
}

// git_oid is a plain C struct without an order of its own, and std::set needs one.
struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

}  // namespace

// Reads each object reachable from the roots once and throws at the first that is missing or
// unreadable. A work list takes the place of recursion, so a long history doesn't deepen the call
// stack.
void cmd_verify(Repo& repo) {
  // Each object with where it was first met: a damaged one is reported by its path and save
  // point, the way the user knows it.
  struct Found {
    git_oid id;
    std::string save_point;  // "" for a root
    std::string path;        // "" for a save point, "/" for its top folder
  };
  // First the packs: a pack that cannot be read whole is named itself, not by the first object
  // it fails to give.
  check_packs();
  std::set<git_oid, OidLess> seen;
  std::vector<Found> todo;
  for (auto& id : roots(repo)) todo.push_back({id, "", ""});
  git_odb* odb = repo.odb();
  // Gives `save point X` for a root, `save point X before Y` for a parent reached from Y, `the top
  // folder of save point Y` for its tree, and the quoted path with the save point for anything
  // below.
  auto where = [](const Found& found) {
    const std::string of = found.save_point.empty() ? "" : " of save point " + found.save_point;
    if (found.path.empty()) return "save point " + oid_hex(found.id) + (found.save_point.empty() ? "" : " before " + found.save_point);
    if (found.path == "/") return "the top folder" + of;
    return quote_path(found.path) + of;
  };
  while (!todo.empty()) {
    Found found = std::move(todo.back());
    todo.pop_back();
    const git_oid id = found.id;
    // An object shared by many save points is read once, and its whole subtree is skipped on later
    // meetings. Without this an unchanged folder would be walked again for each save point.
    if (!seen.insert(id).second) continue;
    OdbObjPtr obj;
    if (int rc = git_odb_read(&obj, odb, &id); rc < 0)
      throw Damaged(where(found) + (rc == GIT_ENOTFOUND ? " is missing (object " + oid_hex(id) + ")" : " cannot be read: " + git_last_error()));
    git_object_t type = git_odb_object_type(obj.get());
    if (type == GIT_OBJECT_COMMIT) {
      CommitPtr commit;
      if (git_commit_lookup(&commit, repo.git(), &id) < 0) throw Damaged(where(found) + " cannot be read: " + git_last_error());
      const std::string hex = oid_hex(id);
      todo.push_back({*git_commit_tree_id(commit.get()), hex, "/"});
      for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i) todo.push_back({*git_commit_parent_id(commit.get(), i), hex, ""});
    } else if (type == GIT_OBJECT_TREE) {
      TreePtr tree;
      if (git_tree_lookup(&tree, repo.git(), &id) < 0) throw Damaged(where(found) + " cannot be read: " + git_last_error());
      for (size_t i = 0; i < git_tree_entrycount(tree.get()); ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
        // Other entries are submodule commits, whose objects git keeps in another repository, so
        // looking for them here would report false damage.
        if (git_tree_entry_type(entry) != GIT_OBJECT_TREE && git_tree_entry_type(entry) != GIT_OBJECT_BLOB) continue;
        const std::string name = git_tree_entry_name(entry);
        // Names directly under the top folder get no leading slash: `/` and `src` give `src`, then
        // `src` and `a.c` give `src/a.c`.
        todo.push_back({*git_tree_entry_id(entry), found.save_point, found.path == "/" ? name : found.path + "/" + name});
      }
    }
  }
  out() += "verified " + std::to_string(seen.size()) + " objects\n";
}

namespace {

// Walks every save point reachable from the refs and the position, and each of their trees and
// file versions once.
struct ReachableObjects {
  Repo& repo;
  std::function<void(const git_oid&)> on_commit, on_tree, on_blob;
  std::set<git_oid, OidLess> trees, blobs;

  // The id is marked before the tree is read, so a folder unchanged between save points is entered
  // once. Recursion goes only as deep as the folders do.
  void tree(const git_oid& id) {
    if (!trees.insert(id).second) return;
    TreePtr object;
    if (git_tree_lookup(&object, repo.git(), &id) < 0) return;  // verify reports damage
    on_tree(id);
    for (size_t i = 0; i < git_tree_entrycount(object.get()); ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(object.get(), i);
      if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) tree(*git_tree_entry_id(entry));
      else if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB && blobs.insert(*git_tree_entry_id(entry)).second)
        on_blob(*git_tree_entry_id(entry));
    }
  }
  // The revision walk gives each commit once even when roots repeat or share history. A commit
  // that doesn't read here is passed over, along with its tree.
  void walk() {
    WalkPtr revwalk;
    gitcheck(git_revwalk_new(&revwalk, repo.git()), "cannot walk history");
    for (auto& id : roots(repo)) git_revwalk_push(revwalk.get(), &id);
    git_oid cid;
    while (git_revwalk_next(&cid, revwalk.get()) == 0) {
      CommitPtr commit;
      if (git_commit_lookup(&commit, repo.git(), &cid) < 0) continue;
      on_commit(cid);
      tree(*git_commit_tree_id(commit.get()));
    }
  }
};

}  // namespace

// The two sets start empty on each call, so objects are visited once per call, not once per run.
void for_each_reachable(Repo& repo, const ObjectVisit& on_commit, const ObjectVisit& on_tree, const ObjectVisit& on_blob) {
  ReachableObjects{repo, on_commit, on_tree, on_blob, {}, {}}.walk();
}

namespace {

// The packs in the store, by name without extension; a pack without its index (a run killed
// while placing it) counts too, so that gc clears it.
std::vector<std::string> pack_names() {
  // The set merges the two files of a pack: `pack-ab.idx` and `pack-ab.pack` both become
  // `pack-ab`. A missing folder gives an empty list.
  std::set<std::string> names;
  if (DIR* listing = ::opendir(pack_folder)) {
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with("pack-")) continue;
      if (name.ends_with(".idx")) names.emplace(name.substr(0, name.size() - 4));
      else if (name.ends_with(".pack")) names.emplace(name.substr(0, name.size() - 5));
    }
    ::closedir(listing);
  }
  return {names.begin(), names.end()};
}

struct PackHas {
  git_odb* odb;
  // Starts true and is cleared by the first object the new pack lacks, so a pack with no objects
  // counts as superseded.
  bool all = true;
};

int pack_entry_cb(const git_oid* id, void* payload) {
  auto* has = static_cast<PackHas*>(payload);
  if (git_odb_exists(has->odb, id)) return 0;
  has->all = false;
  return 1;  // one object only that pack holds keeps it
}

// Removes the earlier packs whose every object the pack just written holds as well, and any pack
// that never got its index. A pack with an object the new one lacks stays (gc leaves large
// versions and unreachable ones out). The index goes first: a reader finds packs by it.
size_t drop_superseded_packs(const std::vector<std::string>& earlier, const std::string& written) {
  const std::string base = std::string(pack_folder) + "/";
  OdbPtr fresh;
  // This database holds the new pack alone. Using the repository's own would find each object in
  // the old pack itself, and everything would look superseded.
  gitcheck(git_odb_new(&fresh), "cannot open the new pack");
  git_odb_backend* fresh_backend = nullptr;
  gitcheck(git_odb_backend_one_pack(&fresh_backend, (base + written + ".idx").c_str()), "cannot open the new pack");
  gitcheck(git_odb_add_backend(fresh.get(), fresh_backend, 1), "cannot open the new pack");
  size_t dropped = 0;
  for (auto& name : earlier) {
    // Packing the same objects again can give the same name, and then the pack in the earlier list
    // is the one just written.
    if (name == written) continue;
    const std::string index_path = base + name + ".idx", pack = base + name + ".pack";
    bool superseded = !path_lexists(index_path);
    if (!superseded) {
      // The old pack is opened only inside this block, so it is closed again before its files are
      // unlinked.
      OdbPtr old;
      git_odb_backend* old_backend = nullptr;
      gitcheck(git_odb_new(&old), "cannot open " + index_path);
      if (git_odb_backend_one_pack(&old_backend, index_path.c_str()) < 0) continue;  // unreadable: left to verify
      gitcheck(git_odb_add_backend(old.get(), old_backend, 1), "cannot open " + index_path);
      PackHas has{fresh.get()};
      // The callback stops the walk with a nonzero value, so both a missing object and an error
      // while listing keep the pack.
      superseded = git_odb_foreach(old.get(), pack_entry_cb, &has) == 0 && has.all;
    }
    if (!superseded) continue;
    ::unlink(index_path.c_str());
    ::unlink(pack.c_str());
    ++dropped;
  }
  return dropped;
}

}  // namespace

// Packs the reachable objects and staged versions into one new pack, then removes the packs and
// loose files it makes redundant. Writing comes before removal, so an object has its new copy
// before an old one goes. Unreachable objects are not packed, and their only copy is not deleted.
void cmd_gc(Repo& repo) {
  PbPtr packer;
  gitcheck(git_packbuilder_new(&packer, repo.git()), "cannot start packing");
  // Zero lets libgit2 choose the number of threads from the processors it finds.
  git_packbuilder_set_threads(packer.get(), 0);
  auto insert = [&](const git_oid& id) { gitcheck(git_packbuilder_insert(packer.get(), &id, nullptr), "cannot collect objects"); };
  // File versions from loose_blob_min up stay loose, where revision sync and file write stream them.
  auto insert_small_blob = [&](const git_oid& id) {
    size_t length = 0;
    git_object_t type;
    if (git_odb_read_header(&length, &type, repo.odb(), &id) == 0 && length < loose_blob_min) insert(id);
  };
  for_each_reachable(repo, insert, insert, insert_small_blob);
  // Staged versions are not in a save point yet, so the walk from the roots doesn't meet them. One
  // already in the store is packed like the others, under the same size limit.
  const StagedJournal journal = StagedJournal::load();
  for (size_t i = 0; i < journal.size(); ++i)
    if (StagedOp op = journal.op(i); op.kind == StagedOp::File && git_odb_exists(repo.odb(), &op.oid)) insert_small_blob(op.oid);
  size_t count = git_packbuilder_object_count(packer.get());
  // With nothing to pack there is no new pack to compare with, so nothing is removed either.
  if (count == 0) {
    out() += "packed 0 objects\n";
    return;
  }
  // Listed before the write, so only packs that were there earlier become candidates for removal.
  const std::vector<std::string> earlier = pack_names();
  gitcheck(git_packbuilder_write(packer.get(), nullptr, 0, nullptr, nullptr), "cannot write pack");
  crash_point("gc:packed");
  // The name is available only after the pack has been written.
  const std::string written = std::string("pack-") + git_packbuilder_name(packer.get());
  const size_t dropped_packs = drop_superseded_packs(earlier, written);
  // Drop loose objects that a pack now holds. Readers retry in packs when a loose file vanishes.
  OdbPtr packs;
  // Only packs are searched here. With the loose store included, each loose file would prove its
  // own presence and be deleted without a packed copy.
  gitcheck(git_odb_new(&packs), "cannot open packs");
  git_odb_backend* pb_backend = nullptr;
  gitcheck(git_odb_backend_pack(&pb_backend, ".zarn/git/objects"), "cannot open packs");
  gitcheck(git_odb_add_backend(packs.get(), pb_backend, 1), "cannot open packs");
  size_t dropped = 0;
  for (int hi = 0; hi < 256; ++hi) {
    char sub[3];
    std::snprintf(sub, sizeof sub, "%02x", hi);
    std::string dir = std::string(".zarn/git/objects/") + sub;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) continue;
    // Names are collected before anything is unlinked, so the folder doesn't change while it is
    // being read. The 2-digit folder and a 38-character name make the 40 hex digits of an id;
    // temporary files don't fit and stay.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing))
      if (std::strlen(entry->d_name) == 38) names.push_back(entry->d_name);
    ::closedir(listing);
    for (auto& name : names) {
      std::string hex = std::string(sub) + name;
      if (!is_hex(hex)) continue;
      git_oid id;
      git_oid_fromstr(&id, hex.c_str());
      if (git_odb_exists(packs.get(), &id) && ::unlink((dir + "/" + name).c_str()) == 0) ++dropped;
    }
    ::rmdir(dir.c_str());
  }
  out() += "packed " + std::to_string(count) + " objects, removed " + std::to_string(dropped) + " loose objects and " +
           std::to_string(dropped_packs) + " packs\n";
}

// ---- create ----
static std::string random_id() {
  std::string env = seams::value("REPO_ID");
  if (!env.empty()) return env;
  unsigned char bytes[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A short read counts as a failure, since the rest of the buffer would be uninitialised. The 16
  // bytes become 32 hex digits, each byte padded to two, so 10 is written `0a`.
  if (fd < 0 || ::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) throw Fail("cannot read random bytes");
  ::close(fd);
  std::string hex;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// Builds the repository in a temporary folder beside its final place and renames it at the end, so
// other runs see either no repository or a whole one. The process id in the temporary name keeps
// creates running side by side apart.
void create_repository(const std::string& name, const std::string& remote_url) {
  if (path_lexists(zarn_folder)) throw Fail("Repository already exists");
  // Stale temp folders of dead creates go first.
  if (DIR* listing = ::opendir(".")) {
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing)) {
      std::string entry_name = entry->d_name;
      if (!entry_name.starts_with(".zarn.tmp-")) continue;
      // The 10 skipped characters are the prefix, so `.zarn.tmp-4321` gives 4321. Signal 0 only
      // asks whether the process exists, and ESRCH means it doesn't; a refusal for lack of
      // permission means it is alive, so its folder stays. The test for zero and below comes first
      // because kill would take such a value as a process group.
      long pid = std::strtol(entry_name.c_str() + 10, nullptr, 10);
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) stale.push_back(entry_name);
    }
    ::closedir(listing);
    for (auto& entry_name : stale) remove_tree(entry_name);
  }
  std::string temporary = ".zarn.tmp-" + std::to_string(::getpid());
  // A dead run may have had this same process id. The sweep above takes its folder for a live one,
  // so it is removed here.
  remove_tree(temporary);
  try {
    if (::mkdir(temporary.c_str(), 0777) != 0) throw Fail("cannot create " + temporary + ": " + std::strerror(errno));
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
    options.initial_head = "main";
    RepoPtr repo;
    gitcheck(git_repository_init_ext(&repo, (temporary + "/git").c_str(), &options), "cannot create repository");
    git_oid empty;
    git_treebuilder* tb = nullptr;
    // A tree builder without a source starts empty, so this stores the empty tree as an object in
    // the new repository.
    gitcheck(git_treebuilder_new(&tb, repo.get(), nullptr), "cannot create repository");
    int rc = git_treebuilder_write(&empty, tb);
    // The builder is freed before the result is checked, since gitcheck may throw.
    git_treebuilder_free(tb);
    gitcheck(rc, "cannot create repository");
    mkdirs(temporary + "/git/refs/heads");
    mkdirs(temporary + "/state");
    mkdirs(temporary + "/tmp");
    Config config;
    config.repository_id = random_id();
    config.name = name;
    config.branch = "main";
    config.remote_url = remote_url;
    if (!remote_url.empty()) {
      // The handle is closed before clone_into works on the same folder.
      repo.reset();
      clone_into(temporary, remote_url, config.branch);
    }
    // An empty position agrees with a branch that has no save point, which cmd_commit requires for
    // the first one.
    write_file_atomic(temporary + "/state/position", "");
    write_config(temporary, config);
    crash_point("create:before-rename");
    // Another create may have finished since the check at the top. The rename then fails with one
    // of these codes and is reported in the same words as that check.
    if (::rename(temporary.c_str(), zarn_folder) != 0) {
      int error = errno;
      if (error == EEXIST || error == ENOTEMPTY || error == ENOTDIR || error == EISDIR) throw Fail("Repository already exists");
      throw Fail(std::string("cannot create .zarn: ") + std::strerror(error));
    }
    out() += "Created repository " + name + "\nRepository " + config.repository_id + "\n";
  } catch (...) {
    // A failure at any step above removes the half-built folder and passes the original error on.
    remove_tree(temporary);
    throw;
  }
}

}  // namespace zarn
