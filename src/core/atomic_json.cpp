/*
 * Replaces JSON files so that a failed write leaves the previous content in place. New bytes go to
 * a temp file beside the target and are flushed, the old file is renamed aside, the temp file is
 * renamed in, and the folder is flushed last. Callers that read, change and write one file must
 * hold the mutex from json_file_lock themselves, since no function here takes it, and should run
 * prepare_json_folder before replacing.
 */
#include "core/atomic_json.hpp"

#include "base/errno_text.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Components as a path comparison sees them: a doubled or trailing separator
// and an interior "." add nothing; a leading "." and every ".." stay.
std::vector<std::string> lock_key(const fs::path& path) {
  // For example, a//b/./c/ gives a, b, c, the same key as a/b/c. The path a/../b keeps all three
  // parts and so does not share a lock with b.
  std::vector<std::string> key;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !key.empty()) continue;
    key.push_back(text);
  }
  return key;
}

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds weak pointers so that a mutex lives only as long as some caller keeps it. Access requires
// registry_mutex.
std::map<std::vector<std::string>, std::weak_ptr<std::mutex>>& registry() {
  static std::map<std::vector<std::string>, std::weak_ptr<std::mutex>> entries;
  return entries;
}


// The platform's flush to stable storage; on this platform fsync reaches the
// device, as the full-flush control does elsewhere.
int flush_to_disk(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than offered: if 6 of 10 go out, the loop offers the remaining 4.
  // On failure errno is left for the caller.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string numbered_suffix(std::string_view kind) {
  // The process id separates processes and the counter separates calls within one, giving for
  // example .tmp-4711-0.
  return fmt::format(".{}-{}-{}", kind, ::getpid(), draw_json_name_number());
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Makes the renames inside the folder durable, as flushing a file does not cover its directory
// entry. Failure is ignored because the replacement has already happened.
void flush_folder(const fs::path& folder) {
  base::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) flush_to_disk(fd.get());
}

}  // namespace

// Returns the mutex unlocked. Callers naming the same key share it while any of them still holds
// the pointer; expired entries are dropped on each call, which keeps the map from growing.
JsonFileLock json_file_lock(const fs::path& path) {
  std::lock_guard guard(registry_mutex());
  auto& entries = registry();
  std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
  auto key = lock_key(path);
  if (auto found = entries.find(key); found != entries.end()) {
    if (auto alive = found->second.lock()) return alive;
  }
  auto made = std::make_shared<std::mutex>();
  entries[std::move(key)] = made;
  return made;
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

std::uint64_t draw_json_name_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

ErrorOr<std::optional<std::string>> read_file_bytes(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is a success without a value, distinct from an empty file, which yields an
    // empty string.
    if (errno == ENOENT) return std::nullopt;
    return fail_without_code(fmt::format("failed to read {}: {}", path.string(), base::errno_text(errno)));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_without_code(fmt::format("failed to read {}: {}", path.string(), base::errno_text(errno)));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

ErrorOr<fs::path> write_temp_json(const fs::path& path, std::string_view bytes, std::string_view display_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt draws a new number. O_EXCL refuses a name that already exists, such as a
    // leftover file, and only that case is retried.
    fs::path temp = path_with_suffix(path, numbered_suffix("tmp"));
    base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail_without_code(fmt::format("failed to create temporary {}: {}", display_name, base::errno_text(errno)));
    }
    bool written = write_all(fd.get(), bytes) == 0 && flush_to_disk(fd.get()) == 0;
    // Saved at once, because closing and removing the file can overwrite errno before the message
    // is built.
    int error = errno;
    // A close that reports a late write error counts as a failed write.
    if (!base::close_checked(std::move(fd)) && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      remove_quietly(temp);
      return fail_without_code(fmt::format("failed to write temporary {}: {}", display_name, base::errno_text(error)));
    }
    return temp;
  }
  return fail_without_code(fmt::format("failed to allocate temporary {} file", display_name));
}

ErrorOr<void> prepare_json_folder(const fs::path& path, std::string_view display_name) {
  // Refuses an empty path, a root, and one ending in a separator such as dir/, which names no
  // file.
  if (path.empty() || !path.has_filename() || path == path.root_path())
    return fail_without_code(fmt::format("invalid {} path", display_name));
  fs::path folder = path.parent_path();
  if (folder.empty()) return {};  // a bare file name lies in the working folder
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_without_code(fmt::format("failed to create {} directory: {}", display_name, ec.message()));
  return {};
}

ErrorOr<void> replace_json_file(const fs::path& path, std::string_view bytes, bool current_valid,
                                std::string_view display_name) {
  fs::path temp = TRY(write_temp_json(path, bytes, display_name));
  // Until it has replaced the file, the temp file is only debris.
  base::ScopeExit remove_temp([&] { remove_quietly(temp); });
  std::error_code ec;
  std::optional<fs::path> set_aside;
  if (fs::exists(path, ec) && !ec) {
    fs::path aside;
    // A valid file becomes the single .bak, replacing the older one. An invalid one gets a
    // numbered corrupt name instead, so it cannot push out the last good backup.
    if (current_valid) {
      aside = path_with_suffix(path, ".bak");
      if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        return fail_without_code(fmt::format("failed to rotate {} backup: {}", display_name, base::errno_text(error)));
      }
    } else {
      aside = path_with_suffix(path, numbered_suffix("corrupt"));
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      int error = errno;
      return fail_without_code(fmt::format("failed to preserve previous {}: {}", display_name, base::errno_text(error)));
    }
    set_aside = aside;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    // Puts the old file back under its own name; the error was saved first because this rename may
    // change errno.
    if (set_aside) ::rename(set_aside->c_str(), path.c_str());
    return fail_without_code(fmt::format("failed to replace {}: {}", display_name, base::errno_text(error)));
  }
  remove_temp.release();
  flush_folder(path.parent_path());
  return {};
}

}  // namespace corvane
