#include "encrypted_backup/found_files.hpp"

#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "zarn_client/engine_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block_size = 1 << 20;


// A name whose "\" became "/" must still be plain names only.
bool converted_name_is_plain(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

namespace {

// Lengths as base-128 digits, low first: one byte for a path under 128
// bytes, and no limit on the length of either name.
constexpr std::size_t max_length_bytes = 10;

char* put_length(char* out, std::size_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

const char* get_length(const char* in, std::size_t& length) {
  length = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*in++);
    length |= std::size_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return in;
  }
}

}  // namespace

// An entry lies in one block; one longer than a block gets a block of its own.
void FoundFiles::add(std::string_view path, std::string_view disk) {
  char lengths[2 * max_length_bytes];
  char* lengths_end = put_length(put_length(lengths, path.size()), disk.size());
  const auto header = static_cast<std::size_t>(lengths_end - lengths);
  const std::size_t length = header + path.size() + disk.size();
  if (blocks_.empty() || used_in_last_ + length > block_size) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(block_size, length)));
    block_bytes_ += std::max(block_size, length);
    used_in_last_ = 0;
  }
  char* out = blocks_.back().get() + used_in_last_;
  std::memcpy(out, lengths, header);
  // An empty view may hold no pointer at all, which memcpy may not be given.
  if (!path.empty()) std::memcpy(out + header, path.data(), path.size());
  if (!disk.empty()) std::memcpy(out + header + path.size(), disk.data(), disk.size());
  entries_.push_back((std::uint64_t{blocks_.size() - 1} << 32) | used_in_last_);
  used_in_last_ += length;
  any_renamed_ = any_renamed_ || !disk.empty();
}

FoundFiles::Stored FoundFiles::at(std::size_t i) const {
  const auto place = entries_[i];
  const char* in = blocks_[place >> 32].get() + (place & 0xffffffffu);
  Stored stored;
  in = get_length(get_length(in, stored.path_length), stored.disk_length);
  stored.path = in;
  return stored;
}

std::string_view FoundFiles::path(std::size_t i) const {
  auto stored = at(i);
  return {stored.path, stored.path_length};
}

std::string_view FoundFiles::disk_name(std::size_t i) const {
  auto stored = at(i);
  if (stored.disk_length == 0) return {stored.path, stored.path_length};
  return {stored.path + stored.path_length, stored.disk_length};
}

std::size_t FoundFiles::memory_bytes() const { return block_bytes_ + entries_.size() * sizeof(std::uint64_t); }

ErrorOr<void> walk_found_files(const fs::path& root, const fs::path& dir, const std::string& prefix,
                               const std::string& disk_prefix, FoundFiles& files) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return fail_without_code(fmt::format("failed to read {}: {}", dir.string(), base::errno_text()));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  const bool at_root = dir == root;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return fail_without_code(base::errno_text());
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (at_root && name == ".git") continue;
    auto full = dir / name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_without_code(base::errno_text());
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK)
      return fail(codes::unsupported_backup_entry, fmt::format("symbolic links are not supported: {}", full.string()));
    // The detail is the path alone, readable as far as it can be (U+FFFD in
    // place of the bytes that are not text), so the user can find the file.
    if (!base::is_valid_utf8(name))
      return fail(codes::invalid_backup_path, fmt::format("{}", base::lossy_utf8(disk_prefix.empty() ? name : disk_prefix + "/" + name)));
    std::string converted = name;
    if (converted.find('\\') != std::string::npos) {
      std::replace(converted.begin(), converted.end(), '\\', '/');
      if (!converted_name_is_plain(converted))
        return fail(codes::unsupported_backup_entry, fmt::format("name cannot be restored after replacing \\ with /: {}",
                                full.string()));
    }
    std::string path = prefix.empty() ? converted : prefix + "/" + converted;
    std::string disk = disk_prefix.empty() ? name : disk_prefix + "/" + name;
    if (type == DT_DIR) {
      TRY(walk_found_files(root, full, path, disk, files));
    } else if (type == DT_REG) {
      files.add(path, disk == path ? std::string_view{} : std::string_view(disk));
    } else {
      return fail(codes::unsupported_backup_entry, fmt::format("special files are not supported: {}", full.string()));
    }
  }
  return {};
}

namespace {

ErrorOr<void> refuse_collisions(const fs::path& root, const FoundFiles& files) {
  // Names on disk are unique and never both a file and a folder: only a
  // replaced "\" can make two entries meet.
  if (!files.any_renamed()) return {};
  std::map<std::string_view, std::size_t> by_path;
  auto collision = [&](std::size_t a, std::size_t b) {
    return fail(codes::unsupported_backup_entry, fmt::format("name collides after replacing \\ with /: {} and {}",
                            (root / files.disk_name(a)).string(), (root / files.disk_name(b)).string()));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto [at, inserted] = by_path.emplace(files.path(i), i);
    if (!inserted) return collision(at->second, i);
  }
  // A file whose path is the folder of another file.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto path = files.path(i);
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      auto found = by_path.find(path.substr(0, slash));
      if (found != by_path.end()) return collision(found->second, i);
    }
  }
  return {};
}

}  // namespace

ErrorOr<FoundFiles> list_found_files(const fs::path& root) {
  FoundFiles files;
  TRY(walk_found_files(root, root, "", "", files));
  TRY(refuse_collisions(root, files));
  return files;
}

}  // namespace corvane::encrypted_backup
