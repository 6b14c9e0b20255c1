#include "tree_gate.hpp"

#include "repo.hpp"

#include <unordered_set>

namespace zarn {

namespace {

// Save-point records and folders are read whole; no project's come near this size (a folder of a
// million entries is some 60 MiB), while a server can send one of gigabytes in a pack of megabytes.
constexpr size_t whole_object_max = 64u << 20;

std::string raw_id(const git_oid& id) { return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ); }

const char* type_name(git_object_t type) {
  switch (type) {
    case GIT_OBJECT_COMMIT: return "a save point";
    case GIT_OBJECT_TREE: return "a folder";
    case GIT_OBJECT_BLOB: return "a file version";
    default: return "a tag";
  }
}

// The object type an entry's mode promises, for the modes git writes; none for an unknown mode.
// A submodule's commit (160000) lives in another repository and is not looked for.
std::optional<git_object_t> type_of_mode(std::string_view mode) {
  if (mode == "40000") return GIT_OBJECT_TREE;
  if (mode == "100644" || mode == "100755" || mode == "120000") return GIT_OBJECT_BLOB;
  if (mode == "160000") return GIT_OBJECT_COMMIT;
  return std::nullopt;
}

struct Gate {
  git_repository* fetched;
  git_odb* all;      // the fetch's objects and, through its alternates, the project's
  git_odb* project;  // null for a clone
  size_t name_max;
  std::string save_point;  // the one whose folders are walked, for the messages
  std::unordered_set<std::string> walked;  // save points and folders read
  std::unordered_set<std::string> files;   // objects found to be file versions

  [[noreturn]] void refuse(const std::string& what, const std::string& path = "") const {
    throw Fail("The server sent a history zarn refuses: " + what + (path.empty() ? "" : " at " + quote_path(path)) +
               " in save point " + save_point);
  }
  [[noreturn]] void incomplete(const std::string& what, const git_oid& id) const {
    throw Fail("The server sent an incomplete history: " + what + " " + oid_hex(id) + " of save point " + save_point +
               " is missing");
  }

  bool held_by_project(const git_oid& id) const { return project && git_odb_exists(project, &id); }

  // The object's type and size, from its header; a missing one is an incomplete history.
  std::pair<git_object_t, size_t> header(const git_oid& id, const std::string& what) const {
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, all, &id) < 0) incomplete(what, id);
    return {type, size};
  }

  // That `id` is of the type `want`; `role` says what names it, for the message.
  void expect(git_object_t want, const git_oid& id, const std::string& role, const std::string& path = "") {
    if (want == GIT_OBJECT_BLOB && files.count(raw_id(id))) return;
    auto [type, size] = header(id, want == GIT_OBJECT_COMMIT ? "save point" : want == GIT_OBJECT_TREE ? "folder" : "file version");
    if (type != want)
      refuse(role + " that should be " + type_name(want) + " names " + type_name(type) + " (" + oid_hex(id) + ")", path);
    if (want != GIT_OBJECT_BLOB && size > whole_object_max)
      refuse(std::string(type_name(type)) + " record of " + std::to_string(size) + " bytes", path);
    if (want == GIT_OBJECT_BLOB) files.insert(raw_id(id));
  }

  // One folder's entries, by the rules; its subfolders go onto `todo`.
  void check_folder(const git_oid& id, const std::string& path, std::vector<std::pair<git_oid, std::string>>& todo) {
    OdbObjPtr object;
    if (git_odb_read(&object, all, &id) < 0) incomplete("folder", id);
    const std::string_view data(static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get()));
    std::unordered_set<std::string_view> names;
    std::string last_key;
    for (size_t at = 0; at < data.size();) {
      const size_t space = data.find(' ', at);
      const size_t nul = space == std::string_view::npos ? space : data.find('\0', space + 1);
      if (nul == std::string_view::npos || data.size() - nul - 1 < GIT_OID_RAWSZ) refuse("a damaged folder record", path);
      const std::string_view mode = data.substr(at, space - at), name = data.substr(space + 1, nul - space - 1);
      git_oid entry;
      std::memcpy(entry.id, data.data() + nul + 1, GIT_OID_RAWSZ);
      at = nul + 1 + GIT_OID_RAWSZ;
      const std::string child = path.empty() ? std::string(name) : path + "/" + std::string(name);
      if (name.empty()) refuse("an entry without a name", path);
      if (name.find('/') != std::string_view::npos) refuse("a name that holds a \"/\"", child);
      if (name == "." || name == "..") refuse("an entry named \"" + std::string(name) + "\"", child);
      if (skipped_name(name)) refuse("a name zarn keeps for itself", child);
      if (name.size() > name_max)
        refuse("a name of " + std::to_string(name.size()) + " bytes, longer than this file system holds (" +
                   std::to_string(name_max) + ")",
               child);
      const auto want = type_of_mode(mode);
      if (!want) refuse("an entry of the unknown mode " + quote_path(mode), child);
      // git's order: by name, a folder's as if it ended with "/"; and each name once, whatever its type.
      std::string key(name);
      if (*want == GIT_OBJECT_TREE) key += '/';
      if (!last_key.empty() && key <= last_key) refuse("entries out of order", child);
      if (!names.insert(name).second) refuse("two entries of one name", child);
      last_key = std::move(key);
      if (*want == GIT_OBJECT_COMMIT) continue;
      expect(*want, entry, "an entry", child);
      if (*want == GIT_OBJECT_TREE) todo.emplace_back(entry, child);
    }
  }

  void check_folders(const git_oid& top) {
    expect(GIT_OBJECT_TREE, top, "the top folder");
    std::vector<std::pair<git_oid, std::string>> todo{{top, ""}};
    while (!todo.empty()) {
      auto [id, path] = std::move(todo.back());
      todo.pop_back();
      if (held_by_project(id) || !walked.insert(raw_id(id)).second) continue;
      check_folder(id, path, todo);
    }
  }
};

}  // namespace

void check_fetched_history(git_repository* fetched, git_odb* project, const git_oid& tip,
                           const std::optional<git_oid>& local, size_t name_max) {
  git_odb* all = nullptr;
  gitcheck(git_repository_odb(&all, fetched), "cannot open the fetched objects");
  OdbPtr keep_all;
  keep_all.object = all;
  Gate gate{fetched, all, project, name_max, oid_hex(tip), {}, {}};
  // Each save point still to read, with the one that names it as its parent (none for the tip).
  std::vector<std::pair<git_oid, std::string>> commits{{tip, ""}};
  while (!commits.empty()) {
    const auto [id, child] = commits.back();
    commits.pop_back();
    if (local && git_oid_equal(&id, &*local)) continue;
    // Before anything is skipped as known: a parent held as a folder is still no save point.
    if (!child.empty()) gate.save_point = child;
    gate.expect(GIT_OBJECT_COMMIT, id, child.empty() ? "the branch" : "a parent");
    if (gate.held_by_project(id) || !gate.walked.insert(raw_id(id)).second) continue;
    gate.save_point = oid_hex(id);
    CommitPtr commit;
    if (git_commit_lookup(&commit, fetched, &id) < 0) gate.refuse("a save point record zarn cannot read (" + git_last_error() + ")");
    for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i)
      commits.emplace_back(*git_commit_parent_id(commit.get(), i), gate.save_point);
    gate.check_folders(*git_commit_tree_id(commit.get()));
  }
}

}  // namespace zarn
