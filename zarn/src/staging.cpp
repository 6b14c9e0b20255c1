#include "staging.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

// File: the magic, then batches of [u64 payload length][u64 FNV-1a of the payload][payload].
// Payload: records of [kind][u64 path length][path] and, for files, [oid][mode][size][mtime][ctime]
// [ino][staged time], numbers in the machine's byte order (the journal never leaves it: a copied
// or restored `.zarn` meets a reset before its next save point).
const char kMagic[8] = {'Z', 'S', 'T', 'A', 'G', 'E', '1', '\n'};

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void put_u64(std::string& o, uint64_t v) { o.append(reinterpret_cast<const char*>(&v), 8); }

struct Reader {
  std::string_view s;
  size_t i = 0;
  bool u64(uint64_t& v) {
    if (s.size() - i < 8) return false;
    std::memcpy(&v, s.data() + i, 8);
    i += 8;
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!u64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (s.size() - i < n) return false;
    out = s.substr(i, n);
    i += n;
    return true;
  }
};

std::string encode(const std::vector<StagedOp>& batch) {
  std::string p;
  for (auto& op : batch) {
    p += static_cast<char>(op.kind);
    put_u64(p, op.path.size());
    p += op.path;
    if (op.kind != StagedOp::File) continue;
    p.append(reinterpret_cast<const char*>(op.oid.id), GIT_OID_RAWSZ);
    put_u64(p, op.mode);
    put_u64(p, op.size);
    put_u64(p, static_cast<uint64_t>(op.mtime_ns));
    put_u64(p, static_cast<uint64_t>(op.ctime_ns));
    put_u64(p, op.ino);
    put_u64(p, static_cast<uint64_t>(op.staged_ns));
  }
  std::string frame;
  put_u64(frame, p.size());
  put_u64(frame, fnv1a(p));
  return frame + p;
}

bool decode(std::string_view payload, std::vector<StagedOp>& out) {
  Reader rd{payload};
  while (rd.i < payload.size()) {
    StagedOp op;
    std::string_view kind, path, oid;
    uint64_t len, mode;
    if (!rd.bytes(1, kind) || !rd.u64(len) || !rd.bytes(len, path)) return false;
    op.kind = static_cast<StagedOp::Kind>(kind[0]);
    op.path = path;
    if (op.kind == StagedOp::File) {
      if (!rd.bytes(GIT_OID_RAWSZ, oid) || !rd.u64(mode) || !rd.u64(op.size) || !rd.i64(op.mtime_ns) || !rd.i64(op.ctime_ns) ||
          !rd.u64(op.ino) || !rd.i64(op.staged_ns))
        return false;
      std::memcpy(op.oid.id, oid.data(), GIT_OID_RAWSZ);
      op.mode = static_cast<uint32_t>(mode);
    } else if (op.kind != StagedOp::Remove) {
      return false;
    }
    out.push_back(std::move(op));
  }
  return true;
}

void write_at(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Fail(std::string("cannot write ") + kStaged + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

StagedJournal StagedJournal::load() {
  StagedJournal j;
  auto data = read_file(kStaged);
  if (!data) return j;
  j.size_ = data->size();
  if (data->size() < sizeof kMagic || data->compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) return j;
  Reader rd{*data, sizeof kMagic};
  j.valid_ = rd.i;
  for (;;) {
    uint64_t len, sum;
    std::string_view payload;
    if (!rd.u64(len) || !rd.u64(sum) || !rd.bytes(len, payload) || fnv1a(payload) != sum) break;
    std::vector<StagedOp> batch;
    if (!decode(payload, batch)) break;
    for (auto& op : batch) j.ops_.push_back(std::move(op));
    j.valid_ = rd.i;
  }
  return j;
}

void StagedJournal::append(const std::vector<StagedOp>& batch) {
  if (batch.empty()) return;
  int fd = ::open(kStaged, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail(std::string("cannot write ") + kStaged + ": " + std::strerror(errno));
  try {
    std::string data;
    if (valid_ == 0) data.assign(kMagic, sizeof kMagic);
    data += encode(batch);
    // A torn batch of a killed run goes first, or it would hide this one from every reader.
    if (size_ != valid_ && ::ftruncate(fd, static_cast<off_t>(valid_)) != 0)
      throw Fail(std::string("cannot repair ") + kStaged + ": " + std::strerror(errno));
    write_at(fd, data, static_cast<off_t>(valid_));
    if (::close(fd) != 0) throw Fail(std::string("cannot write ") + kStaged + ": " + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

void clear_staged() {
  if (::unlink(kStaged) != 0 && errno != ENOENT)
    throw Fail(std::string("cannot reset ") + kStaged + ": " + std::strerror(errno));
}

StagedLookup::StagedLookup(const std::vector<StagedOp>& ops) {
  for (auto& op : ops) index(op);
}

void StagedLookup::add(StagedOp op) { index(added_.emplace_back(std::move(op))); }

void StagedLookup::index(const StagedOp& op) {
  Latest& l = latest_[op.path];
  l.any = &op;
  l.any_at = ++count_;
  if (op.kind == StagedOp::File) l.file_at = count_;
}

const StagedOp* StagedLookup::file(const std::string& rel) const {
  auto own = latest_.find(rel);
  if (own == latest_.end() || own->second.any->kind != StagedOp::File) return nullptr;
  const size_t at = own->second.any_at;
  // A later record at one of rel's folders (removed, or made a file) undoes it...
  auto later_at = [&](std::string_view path) {
    auto it = latest_.find(path);
    return it != latest_.end() && it->second.any_at > at;
  };
  for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1))
    if (later_at(std::string_view(rel).substr(0, end))) return nullptr;
  if (later_at("")) return nullptr;
  // ...and so does a later file under rel, which made rel a folder.
  const std::string prefix = rel + "/";
  for (auto it = latest_.lower_bound(prefix); it != latest_.end() && it->first.starts_with(prefix); ++it)
    if (it->second.file_at > at) return nullptr;
  return own->second.any;
}

git_oid staged_tree(Repo& r, git_tree* base, const std::vector<StagedOp>& ops) {
  IndexPtr idx;
  gitcheck(git_index_new(&idx), "cannot build the staged tree");
  if (base) gitcheck(git_index_read_tree(idx.get(), base), "cannot read tree into the staged tree");
  for (auto& op : ops) {
    if (op.path.empty()) {
      gitcheck(git_index_clear(idx.get()), "cannot build the staged tree");
      continue;
    }
    git_index_remove(idx.get(), op.path.c_str(), 0);
    git_index_remove_directory(idx.get(), op.path.c_str(), 0);
    if (op.kind != StagedOp::File) continue;
    for (size_t pos = op.path.find('/'); pos != std::string::npos; pos = op.path.find('/', pos + 1))
      git_index_remove(idx.get(), op.path.substr(0, pos).c_str(), 0);
    git_index_entry e{};
    e.path = op.path.c_str();
    e.mode = op.mode;
    e.id = op.oid;
    gitcheck(git_index_add(idx.get(), &e), "cannot stage " + quote_path(op.path));
  }
  git_oid id;
  gitcheck(git_index_write_tree_to(&id, idx.get(), r.git()), "cannot build the staged tree");
  return id;
}

namespace {

// Drops `path` and everything under it from a file table.
template <typename Table>
void drop_subtree(Table& files, const std::string& path) {
  files.erase(path);
  const std::string prefix = path + "/";
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) it = files.erase(it);
}

void add_folders_of(const std::string& path, std::set<std::string>& dirs) {
  for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) dirs.emplace(path, 0, pos);
}

}  // namespace

std::optional<EditedTree> edit_tree(Repo& r, git_tree* base, const TreeMap& base_map, const std::vector<StagedOp>& ops) {
  if (!base) return std::nullopt;
  EditedTree out;
  out.map.files = base_map.files;
  std::map<std::string, uint32_t> modes;  // of the files the records set
  for (auto& op : ops) {
    if (op.path.empty()) {
      out.map.files.clear();
      modes.clear();
      continue;
    }
    drop_subtree(out.map.files, op.path);
    drop_subtree(modes, op.path);
    if (op.kind != StagedOp::File) continue;
    for (size_t pos = op.path.find('/'); pos != std::string::npos; pos = op.path.find('/', pos + 1)) {
      out.map.files.erase(op.path.substr(0, pos));
      modes.erase(op.path.substr(0, pos));
    }
    out.map.files[op.path] = op.oid;
    modes[op.path] = op.mode;
  }
  for (auto& [p, id] : out.map.files) add_folders_of(p, out.map.dirs);

  std::vector<git_tree_update> updates;
  auto remove = [&](const std::string& p) {
    git_tree_update u{};
    u.action = GIT_TREE_UPDATE_REMOVE;
    u.path = p.c_str();
    updates.push_back(u);
  };
  // A folder that is gone as a whole goes in one removal; its files need none of their own.
  for (auto& d : base_map.dirs) {
    if (out.map.dirs.count(d)) continue;
    if (out.map.files.count(d)) return std::nullopt;  // a folder became a file
    size_t slash = d.rfind('/');
    if (slash == std::string::npos || out.map.dirs.count(d.substr(0, slash))) remove(d);
  }
  auto under_removed_folder = [&](const std::string& p) {
    for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1))
      if (!out.map.dirs.count(p.substr(0, pos))) return true;
    return false;
  };
  auto bi = base_map.files.begin();
  for (auto& [p, id] : out.map.files) {
    for (; bi != base_map.files.end() && bi->first < p; ++bi) {
      out.changed.push_back(bi->first);
      if (out.map.dirs.count(bi->first)) return std::nullopt;  // a file became a folder
      if (!under_removed_folder(bi->first)) remove(bi->first);
    }
    bool same = bi != base_map.files.end() && bi->first == p && git_oid_equal(&bi->second, &id);
    if (bi != base_map.files.end() && bi->first == p) ++bi;
    auto mode = modes.find(p);
    if (same && mode == modes.end()) continue;
    if (!same) out.changed.push_back(p);
    if (base_map.dirs.count(p)) return std::nullopt;  // a folder became a file
    git_tree_update u{};
    u.action = GIT_TREE_UPDATE_UPSERT;
    u.id = id;
    u.filemode = mode != modes.end() ? static_cast<git_filemode_t>(mode->second) : GIT_FILEMODE_BLOB;
    u.path = p.c_str();
    updates.push_back(u);
  }
  for (; bi != base_map.files.end(); ++bi) {
    out.changed.push_back(bi->first);
    if (out.map.dirs.count(bi->first)) return std::nullopt;
    if (!under_removed_folder(bi->first)) remove(bi->first);
  }
  gitcheck(git_tree_create_updated(&out.id, r.git(), base, updates.size(), updates.data()), "cannot build the staged tree");
  return out;
}

}  // namespace zarn
