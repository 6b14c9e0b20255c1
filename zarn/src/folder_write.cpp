/*
 * Turns slash-separated relative paths into descriptor-based file operations under one folder
 * opened at construction. Most operations go through `parent`, which checks the whole path, opens
 * the folder that holds the last name and hands that name back for a single `*at` call.
 * `open_folder` keeps the last folder it opened, so a run of paths in the same folder walks down
 * to it once. That kept descriptor is shared state without a lock, so calls on one object must not
 * overlap.
 */
#include "folder_write.hpp"

#include "blob_hash.hpp"
#include "repo.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zarn {

namespace {

// O_NOFOLLOW guards only the last name of an open, which is why folders are opened one name at a
// time and not by a whole path.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool writable_name(std::string_view name) { return !name.empty() && name != "." && name != ".." && !skipped_name(name); }

[[noreturn]] void refused(const std::string& rel) {
  throw Fail("Invalid path " + quote_path(rel) + ": it does not name a place inside the project's own files");
}

// The error comes in as a value because a `close` made before the call may change errno.
[[noreturn]] void failed(const std::string& what, const std::string& rel, int error) {
  throw Fail("cannot " + what + " " + quote_path(rel) + ": " + std::strerror(error));
}

// Each name of `rel` in turn, stopping when `fn` says so; false when a name breaks the rule.
template <typename Fn>
bool each_name(std::string_view rel, Fn&& fn) {
  // For "a/b", `fn` gets ("a", "a", false) and then ("a/b", "b", true). An empty path, or "a/"
  // after its first name, yields an empty name and so false. By then `fn` has already run for the
  // earlier names, so callers that touch the disk check the whole path first.
  size_t at = 0;
  for (;;) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view name = rel.substr(at, end - at);
    if (!writable_name(name)) return false;
    if (!fn(rel.substr(0, end), name, end == rel.size())) return true;
    if (end == rel.size()) return true;
    at = end + 1;
  }
}

}  // namespace

bool is_writable_path(std::string_view rel) {
  return each_name(rel, [](std::string_view, std::string_view, bool) { return true; });
}

ProjectFolder::ProjectFolder() : root_(::open(".", folder_flags)) {
  if (root_ < 0) throw Fail(std::string("cannot open the project folder: ") + std::strerror(errno));
}

ProjectFolder::~ProjectFolder() {
  forget_folders();
  ::close(root_);
}

void ProjectFolder::forget_folders() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_.clear();
}

// The descriptor returned stays owned by this object: callers must not close it, and a later call
// for another folder may close it.
int ProjectFolder::open_folder(const std::string& rel) {
  if (rel.empty()) return root_;
  if (cached_fd_ >= 0 && rel == cached_) return cached_fd_;
  if (!is_writable_path(rel)) refused(rel);
  int fd = root_;
  int error = 0;
  each_name(rel, [&](std::string_view, std::string_view name, bool) {
    const int next = ::openat(fd, std::string(name).c_str(), folder_flags);
    // Saved at once, since the `close` below may overwrite errno.
    error = errno;
    if (fd != root_) ::close(fd);
    fd = next;
    return fd >= 0;
  });
  if (fd < 0) {
    errno = error == ELOOP ? ENOTDIR : error;  // a link on the way is no folder
    return -1;
  }
  // The old folder is dropped only after the new one opened, so a failed lookup leaves the cache
  // as it was.
  forget_folders();
  cached_ = rel;
  cached_fd_ = fd;
  return fd;
}

// "a/b/c" gives the descriptor of "a/b" and the leaf "c"; a path without a slash gives the root
// descriptor.
int ProjectFolder::parent(const std::string& rel, std::string& leaf) {
  if (!is_writable_path(rel)) refused(rel);
  const size_t slash = rel.rfind('/');
  leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return open_folder(slash == std::string::npos ? std::string() : rel.substr(0, slash));
}

std::optional<struct stat> ProjectFolder::entry(const std::string& rel) {
  std::string leaf;
  const int dir = parent(rel, leaf);
  struct stat info;
  if (dir < 0 || ::fstatat(dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

std::optional<git_oid> ProjectFolder::file_version(const std::string& rel) {
  std::string leaf;
  const int dir = parent(rel, leaf);
  if (dir < 0) return std::nullopt;
  // O_NONBLOCK keeps the open of a named pipe from hanging until a writer comes; `fstat` then
  // turns away whatever is no regular file.
  const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The hasher is given the length before any byte, so the bytes read are counted and compared
  // with it at the end.
  BlobHasher hasher(static_cast<uint64_t>(info.st_size));
  std::vector<char> buffer(1u << 20);
  uint64_t got = 0;
  for (;;) {
    const ssize_t read_size = ::read(fd, buffer.data(), buffer.size());
    if (read_size < 0 && errno == EINTR) continue;
    if (read_size < 0) {
      const int error = errno;
      ::close(fd);
      failed("read", rel, error);
    }
    if (read_size == 0) break;
    got += static_cast<uint64_t>(read_size);
    hasher.update(buffer.data(), static_cast<size_t>(read_size));
  }
  ::close(fd);
  // A file that changed its length while it was read has no version yet: it differs from any.
  if (got != static_cast<uint64_t>(info.st_size)) return git_oid{};
  return hasher.finish();
}

std::vector<std::pair<std::string, struct stat>> ProjectFolder::list(const std::string& rel) {
  std::vector<std::pair<std::string, struct stat>> entries;
  const int dir = open_folder(rel);
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (dir < 0) return entries;
  // `closedir` closes the descriptor it was given, so the listing gets one of its own and the root
  // or cached one stays open. A new open also starts reading at the first entry.
  const int fd = ::openat(dir, ".", folder_flags);
  DIR* folder = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!folder) {
    if (fd >= 0) ::close(fd);
    failed("read the folder", rel, errno);
  }
  while (dirent* entry = ::readdir(folder)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    struct stat info;
    // An entry that vanished since `readdir` returned it is left out.
    if (::fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(entry->d_name, info);
  }
  ::closedir(folder);
  return entries;
}

// With "a" present, "a/b/c" appends "a/b" and then "a/b/c", parents first. `made` keeps what was
// appended even when a later name throws, so the caller can still see what was created.
void ProjectFolder::make_folders(const std::string& rel, std::vector<std::string>& made) {
  if (!is_writable_path(rel)) refused(rel);
  int fd = root_;
  int error = 0;
  std::string stuck;
  each_name(rel, [&](std::string_view path, std::string_view name, bool) {
    const std::string own_name(name);
    if (::mkdirat(fd, own_name.c_str(), 0777) == 0) made.emplace_back(path);
    else if (errno != EEXIST) error = errno;
    // An existing name is accepted by `mkdirat` failing with EEXIST, so this open is what tells a
    // real folder from a file or a link.
    const int next = error ? -1 : ::openat(fd, own_name.c_str(), folder_flags);
    if (!error && next < 0) error = errno == ELOOP ? ENOTDIR : errno;
    if (fd != root_) ::close(fd);
    fd = next;
    if (error) stuck = path;
    return fd >= 0;
  });
  if (fd >= 0 && fd != root_) ::close(fd);
  if (error) failed("create the folder", stuck, error);
}

void ProjectFolder::move_in(int dir, const std::string& name, const std::string& rel) {
  std::string leaf;
  const int to = parent(rel, leaf);
  // `renameat` replaces an existing file at the target in one step.
  if (to < 0 || ::renameat(dir, name.c_str(), to, leaf.c_str()) != 0) failed("write", rel, errno);
}

void ProjectFolder::move_out(const std::string& rel, int dir, const std::string& name) {
  std::string leaf;
  const int from = parent(rel, leaf);
  if (from < 0 || ::renameat(from, leaf.c_str(), dir, name.c_str()) != 0) failed("move aside", rel, errno);
}

bool ProjectFolder::remove_file(const std::string& rel) {
  std::string leaf;
  const int dir = parent(rel, leaf);
  if (dir < 0) return false;
  if (::unlinkat(dir, leaf.c_str(), 0) == 0) return true;
  // A file already gone counts as nothing to remove; other errors, such as a folder at that name,
  // throw.
  if (errno == ENOENT) return false;
  failed("remove", rel, errno);
}

bool ProjectFolder::remove_empty_folder(const std::string& rel) {
  std::string leaf;
  const int dir = parent(rel, leaf);
  if (dir < 0) return false;
  // Every failure gives false here, not only a folder that still has entries.
  if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) != 0) return false;
  forget_folders();  // the kept descriptor may be of the folder just removed
  return true;
}

void ProjectFolder::set_mode(const std::string& rel, mode_t mode) {
  std::string leaf;
  const int dir = parent(rel, leaf);
  // fchmodat cannot refuse to follow a link on Linux: the file itself is opened, not followed.
  const int fd = dir < 0 ? -1 : ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) failed("set the mode of", rel, errno);
  const int rc = ::fchmod(fd, mode);
  const int error = errno;
  ::close(fd);
  if (rc != 0) failed("set the mode of", rel, error);
}

size_t local_name_max() {
  // `pathconf` gives -1 both on error and when there is no fixed limit; 255 then stands in.
  const long max = ::pathconf(".", _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : 255;
}

}  // namespace zarn
