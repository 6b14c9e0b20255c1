#include "worktree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

constexpr int64_t kRacyMarginNs = 1'000'000'000;  // covers coarse file-time granularity

int64_t ns_of(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

WEntry entry_from(const struct stat& st) {
  WEntry e;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime_ns = ns_of(st.st_mtim);
  e.ctime_ns = ns_of(st.st_ctim);
  e.ino = static_cast<uint64_t>(st.st_ino);
  return e;
}

bool same_stat(const WEntry& a, const WEntry& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.ino == b.ino;
}

// ---- scan cache: state/scan ----
struct ScanCache {
  int64_t time_ns = 0;  // scan start; entries not older than this are re-hashed
  WTable files;
};

void put_u64(std::string& o, uint64_t v) { o.append(reinterpret_cast<const char*>(&v), 8); }
bool get_u64(const std::string& s, size_t& i, uint64_t& v) {
  if (i + 8 > s.size()) return false;
  std::memcpy(&v, s.data() + i, 8);
  i += 8;
  return true;
}

const char kMagic[8] = {'Z', 'S', 'C', 'A', 'N', '1', '\n', '\0'};

std::string encode(const ScanCache& c) {
  std::string o(kMagic, 8);
  put_u64(o, static_cast<uint64_t>(c.time_ns));
  put_u64(o, c.files.size());
  for (auto& [p, e] : c.files) {
    put_u64(o, p.size());
    o += p;
    put_u64(o, e.size);
    put_u64(o, static_cast<uint64_t>(e.mtime_ns));
    put_u64(o, static_cast<uint64_t>(e.ctime_ns));
    put_u64(o, e.ino);
    o += e.has_oid ? '\1' : '\0';
    o.append(reinterpret_cast<const char*>(e.oid.id), GIT_OID_RAWSZ);
  }
  o += "END1";
  return o;
}

std::optional<ScanCache> load_cache() {
  auto s = read_file(kScan);
  if (!s || s->size() < 20 || s->compare(0, 8, std::string(kMagic, 8)) != 0) return std::nullopt;
  ScanCache c;
  size_t i = 8;
  uint64_t t, n;
  if (!get_u64(*s, i, t) || !get_u64(*s, i, n)) return std::nullopt;
  c.time_ns = static_cast<int64_t>(t);
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t len, v;
    if (!get_u64(*s, i, len) || i + len > s->size()) return std::nullopt;
    std::string p = s->substr(i, len);
    i += len;
    WEntry e;
    if (!get_u64(*s, i, e.size)) return std::nullopt;
    if (!get_u64(*s, i, v)) return std::nullopt;
    e.mtime_ns = static_cast<int64_t>(v);
    if (!get_u64(*s, i, v)) return std::nullopt;
    e.ctime_ns = static_cast<int64_t>(v);
    if (!get_u64(*s, i, e.ino)) return std::nullopt;
    if (i + 1 + GIT_OID_RAWSZ > s->size()) return std::nullopt;
    e.has_oid = (*s)[i] == '\1';
    std::memcpy(e.oid.id, s->data() + i + 1, GIT_OID_RAWSZ);
    i += 1 + GIT_OID_RAWSZ;
    c.files.emplace_hint(c.files.end(), std::move(p), e);
  }
  if (s->compare(i, std::string::npos, "END1") != 0) return std::nullopt;
  return c;
}

// ---- the walk ----
struct Walker {
  const ScanCache* old = nullptr;
  WTable* table = nullptr;

  void add_file(const std::string& rel, const struct stat& st) {
    WEntry e = entry_from(st);
    if (old) {
      auto it = old->files.find(rel);
      if (it != old->files.end() && it->second.has_oid && same_stat(it->second, e) &&
          it->second.mtime_ns < old->time_ns - kRacyMarginNs) {
        e.has_oid = true;
        e.oid = it->second.oid;
      }
    }
    (*table)[rel] = e;
  }

  void walk(const std::string& rel) {  // rel = "" for the top folder
    int fd = ::open(rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (rel.empty()) throw Fail(std::string("cannot read the project folder: ") + std::strerror(errno));
      warn("cannot read folder " + rel + ": " + std::strerror(errno));
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) { ::close(fd); return; }
    std::vector<std::string> subdirs;
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == ".." || skipped_name(name)) continue;
      if (de->d_type == DT_LNK || de->d_type == DT_FIFO || de->d_type == DT_SOCK ||
          de->d_type == DT_CHR || de->d_type == DT_BLK)
        continue;
      struct stat st;
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) subdirs.push_back(std::move(child));
      else if (S_ISREG(st.st_mode)) add_file(child, st);
    }
    ::closedir(d);
    for (auto& s : subdirs) walk(s);
  }

  // Re-evaluates one path (file, folder or gone).
  void refresh(const std::string& rel) {
    auto lo = table->lower_bound(rel);
    while (lo != table->end() && (lo->first == rel || lo->first.starts_with(rel + "/"))) lo = table->erase(lo);
    if (has_skipped_component(rel)) return;
    // Every ancestor must be a real folder.
    for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
      struct stat st;
      if (::lstat(rel.substr(0, pos).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    }
    struct stat st;
    if (::lstat(rel.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) add_file(rel, st);
    else if (S_ISDIR(st.st_mode)) walk(rel);
  }
};

struct Change {
  char kind;
  std::string path;
};

std::vector<Change> compare(Repo& r, WTable& w, const TreeMap& t) {
  std::vector<Change> ch;
  std::set<std::string> wdirs;
  for (auto& [p, e] : w) {
    for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1)) wdirs.insert(p.substr(0, pos));
    auto it = t.files.find(p);
    if (it == t.files.end()) { ch.push_back({'A', p}); continue; }
    if (!e.has_oid) {
      size_t len = 0;
      git_object_t type;
      if (git_odb_read_header(&len, &type, r.odb(), &it->second) == 0 && len != e.size) {
        ch.push_back({'M', p});
        continue;
      }
      if (git_odb_hashfile(&e.oid, p.c_str(), GIT_OBJECT_BLOB) < 0) {
        warn("cannot read " + p + ": " + git_last_error());
        ch.push_back({'M', p});
        continue;
      }
      e.has_oid = true;
    }
    if (!git_oid_equal(&e.oid, &it->second)) ch.push_back({'M', p});
  }
  for (auto& [p, id] : t.files)
    if (!w.count(p)) ch.push_back({'D', p});
  for (auto& d : wdirs)
    if (!t.dirs.count(d)) ch.push_back({'A', d + "/"});
  for (auto& d : t.dirs) {
    if (wdirs.count(d)) continue;
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ch.push_back({'D', d + "/"});
  }
  std::sort(ch.begin(), ch.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  return ch;
}

std::vector<std::string> read_dirty() {
  std::vector<std::string> v;
  auto s = read_file(kDirty);
  if (!s) return v;
  size_t pos = 0;
  while (pos < s->size()) {
    size_t end = s->find('\0', pos);
    if (end == std::string::npos) break;  // a torn last record is ignored
    v.push_back(s->substr(pos, end - pos));
    pos = end + 1;
  }
  return v;
}

void print_header(Repo& r) {
  std::string cur = r.position().empty() ? zero_hex() : r.position();
  size_t n = 0;
  if (!r.position().empty()) {
    git_oid id;
    git_oid_fromstr(&id, r.position().c_str());
    n = r.depth(id);
  }
  std::string id = r.config().repository_id;
  if (getenv_str("ZARN_TEST_ID_CASE") == "upper")
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out() += "On branch " + r.config().branch + " revision " + std::to_string(n) + " -> " + cur + "\n";
  out() += "Repository " + id + "\n";
}

}  // namespace

// Names zarn never tracks: its own folders, and names libgit2 refuses in every tree (".git" in any
// letter case, its NTFS variants with trailing dots/blanks or a stream suffix, the short name "git~1").
static bool untrackable_git_name(std::string_view n) {
  std::string l;
  for (char c : n) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l.starts_with(".git:") || l.starts_with("git~1:")) return true;
  while (!l.empty() && (l.back() == '.' || l.back() == ' ')) l.pop_back();
  return l == ".git" || l == "git~1";
}

bool skipped_name(std::string_view n) {
  return n == ".zarn" || n == ".corvane" || n.starts_with(".zarn.tmp-") ||
         n.starts_with(".zarn.corvane-delete-") || untrackable_git_name(n);
}

bool has_skipped_component(const std::string& rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t e = rel.find('/', pos);
    if (e == std::string::npos) e = rel.size();
    if (skipped_name(std::string_view(rel).substr(pos, e - pos))) return true;
    pos = e + 1;
  }
  return false;
}

std::string normalize_rel(const std::string& p) {
  if (p.empty()) throw Fail("Invalid path: empty");
  if (p[0] == '/') throw Fail("Invalid path " + p + ": absolute paths are refused");
  std::string o;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t e = p.find('/', pos);
    if (e == std::string::npos) e = p.size();
    std::string seg = p.substr(pos, e - pos);
    pos = e + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") throw Fail("Invalid path " + p + ": \"..\" is refused");
    o = o.empty() ? seg : o + "/" + seg;
  }
  return o;  // "" = the top folder
}

void invalidate_quick() { write_file_atomic(kScanStale, ""); }

void cmd_status(Repo& r, StatusMode mode) {
  print_header(r);
  if (mode == StatusMode::Plain) return;
  TreePtr tree = r.current_tree();
  TreeMap t = flatten(tree.get());
  WTable w;
  Walker walker;
  walker.table = &w;
  if (mode == StatusMode::ScanReset) {
    int64_t start = now_ns();
    auto old = load_cache();
    walker.old = old ? &*old : nullptr;
    walker.walk("");
    auto ch = compare(r, w, t);
    r.reset_index(tree.get());
    ScanCache fresh;
    fresh.time_ns = start;
    fresh.files = std::move(w);
    write_file_atomic(kScan, encode(fresh));
    ::unlink(kDirty);
    ::unlink(kScanStale);
    for (auto& c : ch) out() += std::string(1, c.kind) + " " + c.path + "\n";
    return;
  }
  // --check-dirty: the cached scan, with reported paths re-evaluated. Writes nothing.
  auto cache = load_cache();
  bool quick = cache && !path_lexists(kScanStale) && getenv_str("ZARN_TEST_QUICK") != "full";
  if (quick) {
    w = cache->files;
    walker.old = &*cache;
    for (auto& p : read_dirty()) {
      std::string rel;
      try { rel = normalize_rel(p); } catch (const Fail&) { continue; }
      if (rel.empty()) { w.clear(); walker.walk(""); break; }
      walker.refresh(rel);
    }
  } else {
    walker.old = cache ? &*cache : nullptr;
    walker.walk("");
  }
  for (auto& c : compare(r, w, t)) out() += std::string(1, c.kind) + " " + c.path + "\n";
}

void cmd_dirty(Repo&, const std::vector<std::string>& paths) {
  std::string rec;
  for (auto& p : paths) {
    if (p.find('\0') != std::string::npos) continue;
    rec += p;
    rec += '\0';
  }
  int fd = ::open(kDirty, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail(std::string("cannot record dirty paths: ") + std::strerror(errno));
  ssize_t n = ::write(fd, rec.data(), rec.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(rec.size())) throw Fail(std::string("cannot record dirty paths: ") + std::strerror(e));
}

namespace {

void drop_path(git_index* idx, const std::string& rel) {
  git_index_remove(idx, rel.c_str(), 0);
  git_index_remove_directory(idx, rel.c_str(), 0);
}

void drop_file_ancestors(git_index* idx, const std::string& rel) {
  for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1))
    git_index_remove(idx, rel.substr(0, pos).c_str(), 0);
}

void stage_file(Repo& r, git_index* idx, const std::string& rel, const struct stat& st, int64_t index_time_ns) {
  const git_index_entry* cur = git_index_get_bypath(idx, rel.c_str(), 0);
  if (cur && cur->file_size == static_cast<uint32_t>(st.st_size) &&
      cur->mtime.seconds == static_cast<int32_t>(st.st_mtim.tv_sec) &&
      cur->mtime.nanoseconds == static_cast<uint32_t>(st.st_mtim.tv_nsec) &&
      cur->ino == static_cast<uint32_t>(st.st_ino) && cur->mode == GIT_FILEMODE_BLOB &&
      ns_of(st.st_mtim) < index_time_ns - kRacyMarginNs)
    return;  // unchanged since it was staged
  git_oid id;
  gitcheck(git_blob_create_from_disk(&id, r.git(), rel.c_str()), "cannot store " + rel);
  git_index_entry e{};
  e.path = rel.c_str();
  e.mode = GIT_FILEMODE_BLOB;
  e.id = id;
  e.file_size = static_cast<uint32_t>(st.st_size);
  e.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
  e.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  e.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
  e.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  e.ino = static_cast<uint32_t>(st.st_ino);
  e.dev = static_cast<uint32_t>(st.st_dev);
  gitcheck(git_index_add(idx, &e), "cannot stage " + rel);
}

}  // namespace

void cmd_stage(Repo& r, const std::string& path) {
  std::string rel = normalize_rel(path);
  IndexPtr idx = r.load_index();
  struct stat ist;
  int64_t index_time = ::stat(kIndex, &ist) == 0 ? ns_of(ist.st_mtim) : 0;
  bool ancestors_ok = true;
  for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
    struct stat st;
    if (::lstat(rel.substr(0, pos).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ancestors_ok = false;
  }
  struct stat st;
  bool exists = ancestors_ok && !rel.empty() && !has_skipped_component(rel) && ::lstat(rel.c_str(), &st) == 0;
  if (rel.empty()) exists = ::lstat(".", &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    drop_file_ancestors(idx.get(), rel);
    git_index_remove_directory(idx.get(), rel.c_str(), 0);
    stage_file(r, idx.get(), rel, st, index_time);
  } else if (exists && S_ISDIR(st.st_mode)) {
    if (!rel.empty()) {
      drop_file_ancestors(idx.get(), rel);
      git_index_remove(idx.get(), rel.c_str(), 0);
    }
    WTable w;
    Walker walker;
    walker.table = &w;
    walker.walk(rel);
    // Drop staged files under the folder that are gone from disk.
    std::vector<std::string> gone;
    size_t n = git_index_entrycount(idx.get());
    std::string prefix = rel.empty() ? "" : rel + "/";
    for (size_t i = 0; i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(idx.get(), i);
      std::string p = e->path;
      if (p.starts_with(prefix) && !w.count(p)) gone.push_back(p);
    }
    for (auto& p : gone) git_index_remove(idx.get(), p.c_str(), 0);
    for (auto& [p, e] : w) {
      struct stat fst;
      if (::lstat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      drop_file_ancestors(idx.get(), p);
      git_index_remove_directory(idx.get(), p.c_str(), 0);
      stage_file(r, idx.get(), p, fst, index_time);
    }
  } else {
    drop_path(idx.get(), rel);
  }
  gitcheck(git_index_write(idx.get()), "cannot write staging index");
}

void cmd_unstage(Repo& r, const std::vector<std::string>& paths) {
  IndexPtr idx = r.load_index();
  TreePtr tree = r.current_tree();
  for (auto& raw : paths) {
    std::string rel = normalize_rel(raw);
    if (rel.empty()) {
      if (tree) gitcheck(git_index_read_tree(idx.get(), tree.get()), "cannot unstage");
      else git_index_clear(idx.get());
      continue;
    }
    drop_path(idx.get(), rel);
    if (!tree) continue;
    git_tree_entry* te = nullptr;
    if (git_tree_entry_bypath(&te, tree.get(), rel.c_str()) != 0) continue;
    auto add = [&](const std::string& p, const git_oid& id, git_filemode_t mode) {
      drop_file_ancestors(idx.get(), p);
      git_index_entry e{};
      e.path = p.c_str();
      e.mode = mode;
      e.id = id;
      gitcheck(git_index_add(idx.get(), &e), "cannot unstage " + p);
    };
    if (git_tree_entry_type(te) == GIT_OBJECT_BLOB) {
      add(rel, *git_tree_entry_id(te), git_tree_entry_filemode(te));
    } else if (git_tree_entry_type(te) == GIT_OBJECT_TREE) {
      TreePtr sub;
      gitcheck(git_tree_lookup(&sub, r.git(), git_tree_entry_id(te)), "cannot read tree");
      TreeMap m = flatten(sub.get());
      for (auto& [p, id] : m.files) add(rel + "/" + p, id, GIT_FILEMODE_BLOB);
    }
    git_tree_entry_free(te);
  }
  gitcheck(git_index_write(idx.get()), "cannot write staging index");
}

// ---- revision sync: plan, delete, write, prune empty folders ----
namespace {

std::optional<git_oid> work_oid(const std::string& rel) {
  struct stat st;
  if (::lstat(rel.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  git_oid id;
  if (git_odb_hashfile(&id, rel.c_str(), GIT_OBJECT_BLOB) < 0) throw Fail("cannot read " + rel + ": " + git_last_error());
  return id;
}

bool work_exists(const std::string& rel) { return path_lexists(rel); }

}  // namespace

void sync_worktree(Repo& r, const std::string& target_hex, bool reset) {
  TreePtr cur_tree = r.current_tree();
  TreePtr tgt_tree = r.tree_of(target_hex);
  TreeMap c = flatten(cur_tree.get());
  TreeMap t = flatten(tgt_tree.get());

  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, git_oid>> writes;
  std::vector<std::string> conflicts;
  // Paths leaving: tracked now, absent from the target.
  for (auto& [p, id] : c.files) {
    if (t.files.count(p)) continue;
    if (!work_exists(p)) continue;
    if (!reset) {
      auto w = work_oid(p);
      if (!w || !git_oid_equal(&*w, &id)) { conflicts.push_back(p); continue; }
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) deletes.push_back(p);
  }
  // Paths of the target.
  for (auto& [p, id] : t.files) {
    auto cit = c.files.find(p);
    bool changed_between = cit == c.files.end() || !git_oid_equal(&cit->second, &id);
    if (!reset && !changed_between) continue;  // keep local changes
    struct stat st;
    bool exists = ::lstat(p.c_str(), &st) == 0;
    std::optional<git_oid> w;
    if (exists && S_ISREG(st.st_mode)) w = work_oid(p);
    if (w && git_oid_equal(&*w, &id)) continue;  // already there
    if (!reset) {
      bool untouched = cit == c.files.end() ? !exists : (w && git_oid_equal(&*w, &cit->second));
      if (!untouched) { conflicts.push_back(p); continue; }
    }
    if (exists && S_ISDIR(st.st_mode)) {
      // A folder is in the way: only acceptable when everything in it is tracked and leaving.
      WTable in;
      Walker wk;
      wk.table = &in;
      wk.walk(p);
      bool all_leaving = true;
      for (auto& [q, e] : in)
        if (!c.files.count(q) || t.files.count(q)) all_leaving = false;
      if (!all_leaving) { conflicts.push_back(p); continue; }
    }
    writes.emplace_back(p, id);
  }
  // Parents that are files in the way of a write must themselves be leaving.
  std::set<std::string> leaving(deletes.begin(), deletes.end());
  for (auto& [p, id] : writes) {
    for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1)) {
      std::string a = p.substr(0, pos);
      struct stat st;
      if (::lstat(a.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !leaving.count(a)) {
        if (reset && S_ISREG(st.st_mode) && c.files.count(a)) { deletes.push_back(a); leaving.insert(a); }
        else conflicts.push_back(p);
      }
    }
  }
  if (!conflicts.empty()) {
    std::string list;
    for (size_t i = 0; i < conflicts.size() && i < 5; ++i) list += (i ? ", " : "") + conflicts[i];
    if (conflicts.size() > 5) list += ", …";
    throw Fail("Local changes would be overwritten by the revision sync: " + list);
  }
  invalidate_quick();
  crash_point("sync:planned");
  std::set<std::string> touched_dirs;
  for (auto& p : deletes) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Fail("cannot remove " + p + ": " + std::strerror(errno));
    touched_dirs.insert(parent_of(p));
  }
  // Folders in the way (all their files were leaving) go before the writes.
  auto prune = [&](std::string d) {
    while (!d.empty()) {
      if (::rmdir(d.c_str()) != 0) break;
      d = parent_of(d);
    }
  };
  std::vector<std::string> dirs(touched_dirs.begin(), touched_dirs.end());
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (auto& d : dirs) prune(d);
  int seq = 0;
  for (auto& [p, id] : writes) {
    std::string par = parent_of(p);
    if (!par.empty()) mkdirs(par);
    std::string tmp = std::string(kTmp) + "/w" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    try {
      write_blob_file(r.odb(), id, tmp);
    } catch (const Fail&) {
      ::unlink(tmp.c_str());
      throw;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) prune(p);  // an emptied folder in the way
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      throw Fail("cannot write " + p + ": " + std::strerror(e));
    }
    crash_point("sync:wrote-one");
  }
  crash_point("sync:written");
  r.set_position(target_hex);
  r.reset_index(tgt_tree.get());
}

}  // namespace zarn
