#include "repo.hpp"

#include "blob_hash.hpp"
#include "loose.hpp"
#include "pack_check.hpp"
#include "packed_blob.hpp"
#include "staging.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

void global_init() {
  git_libgit2_init();  // without its TLS and SSH start-up where fastinit.c is linked
  // The user's and the system's git configuration never matter.
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                    GIT_CONFIG_LEVEL_PROGRAMDATA})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
  // Index entries and trees come from zarn's own writes: skip libgit2's per-entry existence
  // checks while building trees (one access() per file).
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  // A fetched pack's header gives its object count, and libgit2 reserves room for that many
  // before the first object comes: a server claiming billions made a run ask for gigabytes.
  // 16 million objects is far beyond a project's whole history (200,000 files over a thousand
  // save points is a few million) and reserves under 200 MiB.
  git_libgit2_opts(GIT_OPT_SET_PACK_MAX_OBJECTS, std::size_t{1} << 24);
}

std::string display_cwd() {
  std::string pwd = getenv_str("PWD");
  struct stat named, here;
  if (!pwd.empty() && pwd[0] == '/' && ::stat(pwd.c_str(), &named) == 0 && ::stat(".", &here) == 0 &&
      named.st_dev == here.st_dev && named.st_ino == here.st_ino)
    return pwd;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer)) return buffer;
  return ".";
}

Config read_config() {
  Config config;
  auto text = read_file(config_path);
  if (!text) throw Fail("Repository not found: " + display_cwd() + "/.zarn");
  config.raw = toml_parse(*text);
  auto get = [&](const char* key) { auto it = config.raw.find(key); return it == config.raw.end() ? std::string() : it->second; };
  config.repository_id = get("repository_id");
  config.name = get("name");
  config.branch = get("branch");
  if (config.branch.empty()) config.branch = "main";
  config.remote_url = get("remote_url");
  return config;
}

void write_config(const std::string& dir, const Config& config) {
  std::string text = "# Written by zarn. Only remote_url is read by other programs.\n";
  text += "format = 1\n";
  text += "repository_id = " + toml_quote(config.repository_id) + "\n";
  text += "name = " + toml_quote(config.name) + "\n";
  text += "branch = " + toml_quote(config.branch) + "\n";
  if (!config.remote_url.empty()) text += "remote_url = " + toml_quote(config.remote_url) + "\n";
  write_file_atomic(dir + "/config.toml", text);
}

namespace {

std::optional<std::pair<std::string, std::string>> unreadable_below(git_tree* tree, const std::string& prefix) {
  for (size_t i = 0; i < git_tree_entrycount(tree); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
    const std::string path = prefix + git_tree_entry_name(entry);
    TreePtr sub;
    if (git_tree_lookup(&sub, git_tree_owner(tree), git_tree_entry_id(entry)) < 0) return std::pair(path, git_last_error());
    if (auto inner = unreadable_below(sub.get(), path + "/")) return inner;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> unreadable_folder(git_tree* tree) { return unreadable_below(tree, ""); }

Damaged unreadable_tree(git_tree* tree, const std::string& save_point) {
  const std::string why = git_last_error();
  const std::string where = save_point.empty() ? "tree " + oid_hex(*git_tree_id(tree)) : "save point " + save_point;
  if (auto folder = unreadable_folder(tree))
    return Damaged("the folder " + quote_path(folder->first) + " of " + where + " cannot be read: " + folder->second);
  return Damaged("the files of " + where + " cannot be read: " + why);
}

namespace {

// Whether `bytes` begins with the three bytes of a code point HFS+ leaves out when it compares names (as
// git's own check lists them): U+200C-U+200F, U+202A-U+202E, U+206A-U+206F and U+FEFF.
bool hfs_ignored(std::string_view bytes) {
  if (bytes.size() < 3) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (byte(0) == 0xef) return byte(1) == 0xbb && byte(2) == 0xbf;
  if (byte(0) != 0xe2) return false;
  if (byte(1) == 0x80) return (byte(2) >= 0x8c && byte(2) <= 0x8f) || (byte(2) >= 0xaa && byte(2) <= 0xae);
  return byte(1) == 0x81 && byte(2) >= 0xaa && byte(2) <= 0xaf;
}

// The name a file system reaches for `name` when it folds letter case, leaves out the code points
// HFS+ ignores, and drops a stream suffix and trailing dots and blanks, as some do: ".ZARN",
// ".zarn. ", ".zarn:x" and ".za\u200crn" all reach `.zarn`.
std::string reached_name(std::string_view name) {
  name = name.substr(0, name.find(':'));
  std::string reached;
  for (size_t i = 0; i < name.size(); ++i) {
    if (hfs_ignored(name.substr(i))) {
      i += 2;
      continue;
    }
    reached += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  while (!reached.empty() && (reached.back() == '.' || reached.back() == ' ')) reached.pop_back();
  return reached;
}

}  // namespace

// Besides zarn's own names, those libgit2 refuses in every tree: ".git" and its short name "git~1".
bool skipped_name(std::string_view name) {
  // Every name skipped reaches one that begins with a dot or a "g", and folding only lowers ASCII
  // letters and drops the ignored code points (whose first bytes are these two): any other first
  // byte reaches none of them, which is most names a walk meets.
  const unsigned char first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
  if (first != '.' && first != 'g' && first != 'G' && first != 0xe2 && first != 0xef) return false;
  if (name.starts_with(".zarn.tmp-") || name.starts_with(".zarn.corvane-delete-")) return true;
  const std::string reached = reached_name(name);
  return reached == ".zarn" || reached == ".corvane" || reached == ".git" || reached == "git~1";
}

bool has_skipped_component(std::string_view rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    if (skipped_name(rel.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

EntryUse entry_use(const git_tree_entry* entry) {
  const git_object_t type = git_tree_entry_type(entry);
  if (skipped_name(git_tree_entry_name(entry)))
    return type == GIT_OBJECT_TREE || type == GIT_OBJECT_BLOB ? EntryUse::KeptOut : EntryUse::Other;
  if (type == GIT_OBJECT_TREE) return EntryUse::Folder;
  if (type != GIT_OBJECT_BLOB) return EntryUse::Other;
  switch (git_tree_entry_filemode(entry)) {
    case GIT_FILEMODE_LINK: return EntryUse::KeptOut;
    case GIT_FILEMODE_BLOB_EXECUTABLE: return EntryUse::Executable;
    default: return EntryUse::File;
  }
}

void FolderSet::add_folders_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  std::string_view parent = path.substr(0, slash);
  if (parent == last_parent_) return;
  last_parent_.assign(parent);
  for (size_t pos = path.find('/'); pos != std::string_view::npos && pos <= slash; pos = path.find('/', pos + 1))
    all_.emplace_back(path.substr(0, pos));
}

std::vector<std::string> FolderSet::finish() {
  std::sort(all_.begin(), all_.end());
  all_.erase(std::unique(all_.begin(), all_.end()), all_.end());
  return std::move(all_);
}

namespace {

// A tree's entries as a project folder holds them, in path order (a pre-order walk meets paths in
// byte order, trees sorting as "name/"): each file, and each kept-out entry once (nothing below
// a kept-out folder is visited); the folders of the files gather in `folders`.
struct FolderSideWalk {
  std::function<void(std::string&& path, const git_oid& id, bool executable)> file;
  std::function<void(std::string&& path, const git_oid& id)> kept_out;
  FolderSet folders;
};

int folder_side_cb(const char* root, const git_tree_entry* entry, void* payload) {
  auto* walk = static_cast<FolderSideWalk*>(payload);
  const EntryUse use = entry_use(entry);
  if (use == EntryUse::Folder || use == EntryUse::Other) return 0;
  std::string path = std::string(root) + git_tree_entry_name(entry);
  if (use == EntryUse::KeptOut) {
    if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) path += '/';
    if (walk->kept_out) walk->kept_out(std::move(path), *git_tree_entry_id(entry));
    return 1;
  }
  walk->folders.add_folders_of(path);
  walk->file(std::move(path), *git_tree_entry_id(entry), use == EntryUse::Executable);
  return 0;
}

void walk_folder_side(git_tree* tree, FolderSideWalk& walk) {
  if (git_tree_walk(tree, GIT_TREEWALK_PRE, folder_side_cb, &walk) < 0) throw unreadable_tree(tree);
}

}  // namespace

TreeMap flatten(git_tree* tree) {
  TreeMap map;
  if (!tree) return map;
  FolderSideWalk walk{
      [&](std::string&& path, const git_oid& id, bool executable) {
        if (executable) map.executable.emplace_hint(map.executable.end(), path);
        map.files.emplace_hint(map.files.end(), std::move(path), id);
      },
      [&](std::string&& path, const git_oid& id) { map.kept_out.emplace(std::move(path), id); },
      {}};
  walk_folder_side(tree, walk);
  for (auto& folder : walk.folders.finish()) map.dirs.emplace_hint(map.dirs.end(), std::move(folder));
  return map;
}

namespace {

// File: magic, tree id, file count, [u64 length][path][oid] per file, folder count, [u64 length]
// [path] per folder, end mark.
// Version 2: the files as a folder holds them (no kept-out entries, folders only of files).
const char tree_map_magic[8] = {'Z', 'T', 'R', 'E', 'E', '2', '\n', '\0'};

}  // namespace

std::optional<TreeMapFile> TreeMapFile::load(const git_oid& tree) {
  TreeMapFile map;
  auto data = read_file(tree_map_path);
  if (!data || data->size() < 8 + GIT_OID_RAWSZ + 8 + 4 || data->compare(0, 8, tree_map_magic, 8) != 0 ||
      std::memcmp(data->data() + 8, tree.id, GIT_OID_RAWSZ) != 0 || !data->ends_with("END1"))
    return std::nullopt;
  map.data_ = std::move(*data);
  std::memcpy(&map.left_, map.data_.data() + 8 + GIT_OID_RAWSZ, 8);
  map.at_ = 8 + GIT_OID_RAWSZ + 8;
  return map;
}

bool TreeMapFile::next(std::string_view& path, git_oid& id) {
  ByteReader cursor{data_, at_};
  uint64_t length;
  std::string_view name, raw;
  if (left_ == 0 || !cursor.u64(length) || !cursor.bytes(length, name) || !cursor.bytes(GIT_OID_RAWSZ, raw)) return false;
  path = name;
  std::memcpy(id.id, raw.data(), GIT_OID_RAWSZ);
  at_ = cursor.at;
  --left_;
  return true;
}

std::set<std::string> TreeMapFile::dirs() {
  std::set<std::string> out;
  ByteReader cursor{data_, at_};
  uint64_t count, length;
  std::string_view dir;
  if (!cursor.u64(count)) return out;
  for (uint64_t k = 0; k < count && cursor.u64(length) && cursor.bytes(length, dir); ++k) out.emplace_hint(out.end(), dir);
  return out;
}

TreeFiles::TreeFiles(git_tree* tree, bool may_keep) {
  if (tree) {
    kept_ = TreeMapFile::load(*git_tree_id(tree));
    if (!kept_ && may_keep) {
      keep_tree_map(tree);
      kept_ = TreeMapFile::load(*git_tree_id(tree));
    }
    if (!kept_) flat_ = flatten(tree);
  }
  it_ = flat_.files.begin();
}

bool TreeFiles::next(std::string_view& path, git_oid& id) {
  if (kept_) return kept_->next(path, id);
  if (it_ == flat_.files.end()) return false;
  path = it_->first;
  id = it_->second;
  ++it_;
  return true;
}

std::optional<std::set<std::string>> TreeFiles::dirs() {
  if (!kept_) return flat_.dirs;
  if (!kept_->complete()) return std::nullopt;
  return kept_->dirs();
}

void keep_tree_map(git_tree* tree) {
  if (!tree) return;
  TreeMapWriter writer;
  FolderSideWalk walk{[&](std::string&& path, const git_oid& id, bool) { writer.file(path, id); }, {}, {}};
  walk_folder_side(tree, walk);
  writer.finish(*git_tree_id(tree), walk.folders.finish());
}

TreeMapWriter::TreeMapWriter() {
  try {
    out_ = std::make_unique<StreamedFile>(tree_map_path);
  } catch (const Fail&) {
    return;
  }
  std::string& buffer = out_->buffer();
  buffer.assign(tree_map_magic, 8);
  buffer.append(GIT_OID_RAWSZ + 8, '\0');  // the tree id and the file count, set by finish()
}

void TreeMapWriter::file(std::string_view path, const git_oid& id) {
  if (!out_) return;
  std::string& buffer = out_->buffer();
  put_u64(buffer, path.size());
  buffer += path;
  buffer.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
  ++files_;
  try {
    out_->flush_if_full();
  } catch (const Fail&) {
    out_.reset();
  }
}

void TreeMapWriter::finish(const git_oid& tree, const std::vector<std::string>& dirs) {
  try {
    if (!out_) throw Fail("no map");
    std::string& buffer = out_->buffer();
    put_u64(buffer, dirs.size());
    for (auto& dir : dirs) {
      put_u64(buffer, dir.size());
      buffer += dir;
    }
    buffer += "END1";
    std::string head(reinterpret_cast<const char*>(tree.id), GIT_OID_RAWSZ);
    put_u64(head, files_);
    out_->patch(8, head);
    out_->commit();
  } catch (const Fail&) {
    out_.reset();
    ::unlink(tree_map_path);  // only a shortcut: without it the tree is read
  }
}

static void remove_stale(const std::string& dir, bool recurse) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(listing);
  for (auto& name : names) {
    std::string path = dir + "/" + name;
    bool stale = name.size() > 5 && name.ends_with(".lock");
    stale = stale || name.find(".tmp-") != std::string::npos;
    if (stale && name != "lock") { ::unlink(path.c_str()); continue; }
    if (recurse && is_dir(path)) remove_stale(path, true);
  }
}

// A reader's fetch folder stays while its run lives: readers take no lock.
static bool fetch_of_live_run(const std::string& name) {
  if (!name.starts_with(fetch_prefix)) return false;
  const long pid = std::strtol(name.c_str() + std::strlen(fetch_prefix), nullptr, 10);
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::unique_ptr<Repo> Repo::open(bool mutating, ObjectOrder order) {
  std::string not_found = "Repository not found: " + display_cwd() + "/.zarn";
  if (!is_dir(zarn_folder) || !is_regular(config_path)) throw Fail(not_found);
  auto repo = std::make_unique<Repo>();
  if (mutating) {
    mkdirs(".zarn/state");
    repo->lock_ = std::make_unique<FileLock>(lock_path);
    for (const char* folder : {".zarn/git/refs/heads", ".zarn/git/objects", ".zarn/tmp"}) mkdirs(folder);
    // Under the exclusive lock every temp or lock file is a leftover of a killed run.
    remove_stale(".zarn/state", false);
    remove_stale(".zarn/git", false);
    remove_stale(".zarn/git/refs", true);
    if (DIR* listing = ::opendir(temporary_folder)) {
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
      ::closedir(listing);
      for (auto& name : names)
        if (!fetch_of_live_run(name)) remove_tree(std::string(temporary_folder) + "/" + name);
    }
  }
  if (!is_regular(".zarn/git/HEAD")) throw Fail(not_found);
  repo->cfg_ = read_config();
  if (git_repository_open_ext(&repo->repo_, git_folder,
                              GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr) < 0)
    throw Fail(not_found);
  read_loose_objects_here(repo->repo_.get(), ".zarn/git/objects", order);
  auto stored = read_file(position_path);
  std::string position = stored ? *stored : "";
  while (!position.empty() && (position.back() == '\n' || position.back() == '\r' || position.back() == ' ')) position.pop_back();
  repo->position_ = position;
  // A commit interrupted after its ref update: the new commit is current.
  if (auto pending_file = read_file(pending_path)) {
    std::string pending = *pending_file;
    auto space = pending.find(' ');
    bool moved = false;
    if (space != std::string::npos && pending.size() >= space + 41) {
      std::string moved_to = pending.substr(space + 1, 40);
      auto head = repo->head();
      moved = head && oid_hex(*head) == moved_to;
      if (moved) repo->position_ = moved_to;
    }
    if (mutating) {
      if (repo->position_ != position) {
        clear_staged();  // all of it went into the new commit
        repo->set_position(repo->position_);
      }
      // The run may have ended before it listed the paths the quick status must read again.
      if (moved) write_file_atomic(scan_stale_path, "");
      ::unlink(pending_path);
    }
  }
  if (!repo->position_.empty() && (repo->position_.size() != 40 || !is_hex(repo->position_)))
    throw Fail("Damaged state: .zarn/state/position holds no revision");
  return repo;
}

git_odb* Repo::odb() {
  if (!odb_) gitcheck(git_repository_odb(&odb_, repo_.get()), "cannot open object store");
  return odb_.get();
}

void Repo::set_position(const std::string& hex) {
  write_file_atomic(position_path, hex.empty() ? "" : hex + "\n");
  position_ = hex;
}

std::optional<git_oid> Repo::head() const { return branch_head(repo_.get(), cfg_.branch); }

std::optional<git_oid> branch_head(git_repository* repo, const std::string& branch) {
  git_oid id;
  int rc = git_reference_name_to_id(&id, repo, ("refs/heads/" + branch).c_str());
  if (rc == 0) return id;
  // No ref is a branch without save points; an emptied or garbled one is damage, not an empty
  // history.
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) return std::nullopt;
  throw Damaged("the branch " + branch + " cannot be read: " + git_last_error());
}

TreePtr Repo::tree_of(const std::string& hex) {
  TreePtr tree;
  if (hex.empty() || hex == zero_hex()) return tree;
  CommitPtr commit = resolve(hex);
  if (git_commit_tree(&tree, commit.get()) < 0) throw Damaged("the files of save point " + hex + " cannot be read: " + git_last_error());
  return tree;
}

CommitPtr find_commit(git_repository* repo, const std::string& rev) {
  CommitPtr commit;
  git_oid id;
  if (rev.size() < 4 || rev.size() > 40 || !is_hex(rev) || git_oid_fromstrn(&id, rev.c_str(), rev.size()) < 0) return commit;
  if (git_commit_lookup_prefix(&commit, repo, &id, rev.size()) < 0) commit.reset();
  return commit;
}

void missing_save_point(const std::string& hex) {
  if (auto why = unusable_pack(pack_folder)) throw Damaged(*why + " (save point " + hex + " is not found)");
  throw Damaged("missing save point " + hex);
}

CommitPtr Repo::resolve(const std::string& rev) {
  CommitPtr commit;
  if (rev.size() < 4 || rev.size() > 40 || !is_hex(rev)) throw Fail(unknown_revision_code, "Unknown revision " + rev);
  git_oid id;
  if (git_oid_fromstrn(&id, rev.c_str(), rev.size()) < 0) throw Fail(unknown_revision_code, "Unknown revision " + rev);
  int rc = rev.size() == 40 ? git_commit_lookup(&commit, repo_.get(), &id)
                            : git_commit_lookup_prefix(&commit, repo_.get(), &id, rev.size());
  // A save point the store lists but cannot find whole is damaged, not unknown.
  if (rc == GIT_ENOTFOUND && rev.size() == 40 && git_odb_exists(odb(), &id))
    throw Damaged("save point " + rev + " cannot be read: " + git_last_error());
  // libgit2 passes over a pack it cannot open: what it held reads as unknown.
  if (rc == GIT_ENOTFOUND && unusable_pack(pack_folder)) missing_save_point(rev);
  if (rc == GIT_ENOTFOUND || rc == GIT_EAMBIGUOUS) throw Fail(unknown_revision_code, "Unknown revision " + rev);
  if (rc < 0) throw Damaged("save point " + rev + " cannot be read: " + git_last_error());
  return commit;
}

namespace {

constexpr size_t depth_record_size = GIT_OID_RAWSZ + 8;

struct DepthRecord {
  git_oid id;
  uint64_t depth;
};

DepthRecord depth_record_at(const char* bytes) {
  DepthRecord record;
  std::memcpy(record.id.id, bytes, GIT_OID_RAWSZ);
  std::memcpy(&record.depth, bytes + GIT_OID_RAWSZ, 8);
  return record;
}

// The last whole record: the branch head after every commit, so most lookups read 28 bytes.
std::optional<DepthRecord> last_depth_record() {
  int fd = ::open(depths_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  std::optional<DepthRecord> record;
  char buffer[depth_record_size];
  if (::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= depth_record_size) {
    off_t at = static_cast<off_t>((static_cast<size_t>(info.st_size) / depth_record_size - 1) * depth_record_size);
    if (::pread(fd, buffer, sizeof buffer, at) == static_cast<ssize_t>(sizeof buffer)) record = depth_record_at(buffer);
  }
  ::close(fd);
  return record;
}

std::map<std::string, uint64_t> all_depth_records() {
  std::map<std::string, uint64_t> depths;
  auto data = read_file(depths_path);
  if (!data) return depths;
  for (size_t at = 0; at + depth_record_size <= data->size(); at += depth_record_size) {
    DepthRecord record = depth_record_at(data->data() + at);
    depths[std::string(reinterpret_cast<const char*>(record.id.id), GIT_OID_RAWSZ)] = record.depth;
  }
  return depths;
}

}  // namespace

size_t Repo::depth(const git_oid& start) {
  // A record is believed when it agrees with the save point it names: depth 1 for a root only.
  auto agrees = [&](const git_oid& id, uint64_t recorded) {
    CommitPtr commit;
    if (recorded == 0 || git_commit_lookup(&commit, repo_.get(), &id) < 0) return false;
    return (git_commit_parentcount(commit.get()) == 0) == (recorded == 1);
  };
  if (auto last = last_depth_record(); last && git_oid_equal(&last->id, &start)) {
    if (agrees(start, last->depth)) return last->depth;
    if (mutating()) ::unlink(depths_path);
  }
  std::map<std::string, uint64_t> known = all_depth_records();
  // Walk back to a save point the map knows (or to the root), then count forward.
  std::vector<git_oid> walked;
  uint64_t base = 0;
  git_oid id = start;
  for (;;) {
    auto it = known.find(std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ));
    if (it != known.end()) {
      if (agrees(id, it->second)) {
        base = it->second;
        break;
      }
      if (mutating()) ::unlink(depths_path);
      known.clear();
      walked.clear();
      id = start;
      continue;
    }
    CommitPtr commit;
    if (git_commit_lookup(&commit, repo_.get(), &id) < 0) break;
    walked.push_back(id);
    if (git_commit_parentcount(commit.get()) == 0) break;
    id = *git_commit_parent_id(commit.get(), 0);
  }
  if (walked.empty()) return base;
  size_t counted = base + walked.size();
  if (mutating())
    for (size_t k = walked.size(); k-- > 0;) remember_depth(walked[k], counted - k);
  return counted;
}

void Repo::remember_depth(const git_oid& id, size_t depth) {
  char record[depth_record_size];
  uint64_t stored = depth;
  std::memcpy(record, id.id, GIT_OID_RAWSZ);
  std::memcpy(record + GIT_OID_RAWSZ, &stored, 8);
  int fd = ::open(depths_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // only a shortcut: without it depths are counted
  struct stat info;
  // A torn record of a killed run is cut off first, so the records stay aligned.
  off_t end = ::fstat(fd, &info) == 0 ? static_cast<off_t>(static_cast<size_t>(info.st_size) / depth_record_size * depth_record_size) : 0;
  if (::pwrite(fd, record, sizeof record, end) != static_cast<ssize_t>(sizeof record)) (void)!::ftruncate(fd, end);
  else (void)!::ftruncate(fd, end + static_cast<off_t>(sizeof record));
  ::close(fd);
}

namespace {

struct OutFile {
  std::string path;
  int fd;
  explicit OutFile(const std::string& target) : path(target) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Fail("cannot write " + target + ": " + std::strerror(errno));
  }
  ~OutFile() { if (fd >= 0) ::close(fd); }
  void put(const char* data, size_t size) {
    while (size > 0) {
      ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
      data += written;
      size -= static_cast<size_t>(written);
    }
  }
  void close() {
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
  }
};

using OdbStreamPtr = GitPtr<git_odb_stream, git_odb_stream_free>;

}  // namespace

namespace {

// `reason` goes on after the version's name, for a caller to name it by its path instead.
[[noreturn]] void damaged_version(const git_oid& id, const std::string& path, const std::string& reason) {
  ::unlink(path.c_str());
  throw Damaged("the stored version " + oid_hex(id) + " " + reason, reason);
}

[[noreturn]] void mismatched_version(const git_oid& id, const std::string& path) {
  damaged_version(id, path, "does not match its id " + oid_hex(id));
}

// A version a tree names is part of the history: failing to read it is damage, also when it is
// missing.
[[noreturn]] void unreadable_version(const git_oid& id, const std::string& path) {
  damaged_version(id, path, "cannot be read: " + git_last_error());
}

// Streams `read` (a chunk into the buffer, 0 at the end) into `path`, hashing as it goes.
template <typename Read>
void stream_version(const git_oid& id, uint64_t length, const std::string& path, Read&& read) {
  BlobHasher hasher(length);
  OutFile out(path);
  std::vector<char> buffer(1u << 20);
  uint64_t done = 0;
  for (;;) {
    size_t got = 0;
    try {
      got = read(buffer.data(), buffer.size());
    } catch (const Fail& failure) {
      out.close();
      damaged_version(id, path, std::string("cannot be read: ") + failure.what());
    }
    if (got == 0) break;
    done += got;
    if (done > length) break;
    hasher.update(buffer.data(), got);
    out.put(buffer.data(), got);
  }
  out.close();
  if (done != length || !hasher.matches(id)) mismatched_version(id, path);
}

// Versions from this size on are worth a reader of their own when a pack holds them.
constexpr size_t streamed_min = 1u << 20;

}  // namespace

void write_blob_file(git_odb* odb, const git_oid& id, const std::string& path, const std::vector<std::string>& pack_dirs) {
  const std::string what = "cannot read the version " + oid_hex(id);
  OdbStreamPtr stream;
  size_t length = 0;
  git_object_t type;
  if (git_odb_open_rstream(&stream, &length, &type, odb, &id) == 0) {
    if (type != GIT_OBJECT_BLOB) throw Fail(what + ": not a file version");
    return stream_version(id, length, path, [&](char* buffer, size_t size) -> size_t {
      const int got = git_odb_stream_read(stream.get(), buffer, size);
      if (got < 0) throw Fail(git_last_error());
      return static_cast<size_t>(got);
    });
  }
  // A header is read unchecked (a damaged index can point it at another object), so only the
  // checked reads below may call the object something other than a file version.
  if (git_odb_read_header(&length, &type, odb, &id) == 0 && type == GIT_OBJECT_BLOB && length >= streamed_min)
    if (auto packed = PackedBlobStream::open(pack_dirs, id); packed && packed->size() == length)
      return stream_version(id, length, path, [&](char* buffer, size_t size) { return packed->read(buffer, size); });
  OdbObjPtr obj;
  // Whole reads are checked by libgit2 itself (strict hash verification).
  int rc = git_odb_read(&obj, odb, &id);
  if (rc == GIT_EMISMATCH) mismatched_version(id, path);
  if (rc < 0) unreadable_version(id, path);
  if (git_odb_object_type(obj.get()) != GIT_OBJECT_BLOB) throw Fail(what + ": not a file version");
  OutFile out(path);
  out.put(static_cast<const char*>(git_odb_object_data(obj.get())), git_odb_object_size(obj.get()));
  out.close();
}

std::string message_lines(const std::string& message) {
  std::string lines;
  size_t pos = 0;
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return lines;
  while (pos <= text.size()) {
    size_t line_end = text.find('\n', pos);
    if (line_end == std::string::npos) line_end = text.size();
    lines += "    " + text.substr(pos, line_end - pos) + "\n";
    pos = line_end + 1;
  }
  return lines;
}

void print_record(git_commit* commit, std::string_view head_lines) {
  std::string& text = out();
  text += "Signature: " + oid_hex(*git_commit_id(commit)) + "\n";
  if (git_commit_parentcount(commit) > 0) text += "Parent: " + oid_hex(*git_commit_parent_id(commit, 0)) + "\n";
  text += "Date: " + format_time(git_commit_time(commit), git_commit_time_offset(commit)) + "\n";
  text += head_lines;
  text += "\n";
  const char* message = git_commit_message_raw(commit);
  text += message_lines(message ? message : "");
}

}  // namespace zarn
