/*
 * Reads sealed snapshots back from either of two forms, a single tar archive or a folder of chunk
 * files. An archive is walked once to check its layout and note where each chunk and the manifest
 * lie; later reads go straight to those offsets through the descriptor the index owns. A folder
 * has no index, so each request checks the path and size again. Both forms hand out bytes that are
 * still sealed, and opening them is left to the caller.
 */
#include "encrypted_backup/snapshot_source.hpp"

#include "base/errno_text.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// Allocates the full size up front, so callers check the entry's size first; both accept exactly
// 32 bytes. An entry that ends early is an error, not a shorter text.
ErrorOr<std::string> read_entry_text(TarReader& reader, std::uint64_t size) {
  std::string text(size, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto got = TRY(reader.read_data(reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled));
    if (got == 0) return fail_without_code("unexpected end of file in an entry");
    filled += got;
  }
  return text;
}

bool is_link_itself(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Reads at most `size` bytes, the figure the caller has already held against its limit. Growth
// since then is ignored, and a file that shrank gives a shorter result.
ErrorOr<Bytes> read_file_whole(const fs::path& path, std::uint64_t size) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_without_code(base::errno_text());
  const int fd = file.get();
  Bytes bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

ArchiveIndex::~ArchiveIndex() = default;

// The descriptor moves along with the extents, as offsets mean nothing without the file they were
// taken from.
ArchiveIndex::ArchiveIndex(ArchiveIndex&& other) noexcept
    : fd_(std::move(other.fd_)), chunks_(std::move(other.chunks_)), manifest_(other.manifest_) {}

// Accepts an optional "backup-id" entry, chunk entries and one manifest, which must come last.
// Only the ID text is read here; for chunks and the manifest the offset and size are recorded, so
// memory use depends on the number of chunks and not on their bytes.
ErrorOr<ArchiveIndex> read_backup_archive(const fs::path& archive, const std::string& backup_id) {
  base::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(codes::backup_not_found, "failed to open archive: " + base::errno_text());
  auto invalid = [](std::string message) { return fail(codes::invalid_backup_archive, message); };
  TarReader reader(file.get());
  ArchiveIndex index{base::UniqueFd()};
  bool manifest_seen = false;
  for (;;) {
    auto next = reader.next();
    if (!next) return invalid("invalid archive entry: " + next.error().text());
    if (!*next) break;
    auto& entry = **next;
    // With the manifest fixed as the final entry, its presence also shows that the archive was
    // written to the end.
    if (manifest_seen) return invalid("unexpected data after the manifest");
    if (!entry.regular()) return invalid("archive contains a non-file entry");
    const auto& name = entry.name;
    if (name.size() == 12 && name == "manifest.enc") {
      if (entry.size > max_manifest_blob) return invalid("archive entry exceeds supported size");
      index.manifest_ = {entry.data_offset, entry.size};
      manifest_seen = true;
      continue;
    }
    // Holds for each entry but the manifest, so chunk_extent later needs to test just the lower
    // bound.
    if (entry.size > max_sealed_chunk) return invalid("archive entry exceeds supported size");
    if (name.size() < 7) return invalid("unexpected archive path: " + name);
    if (name == "backup-id") {
      if (entry.size != 32) return invalid("invalid backup ID length");
      auto id = TRY(read_entry_text(reader, entry.size));
      if (id != backup_id)
        return fail(codes::backup_id_mismatch, fmt::format("backup ID {} does not match active key {}", id, backup_id));
      continue;
    }
    // A length of at least 11 keeps the subtraction below from wrapping: "chunks/.bin" has 11
    // characters and gives an empty ID, which the next test rejects.
    if (!name.starts_with("chunks/") || !name.ends_with(".bin") || name.size() <= 10)
      return invalid("unexpected archive path: " + name);
    auto id = name.substr(7, name.size() - 11);
    // 75 is 7 for "chunks/", 64 for the ID and 4 for ".bin".
    if (name.size() != 75 || !is_chunk_id_text(id)) return invalid("invalid chunk filename");
    // emplace leaves the first extent in place and reports the clash, so a second entry cannot
    // silently replace a chunk.
    if (!index.chunks_.emplace(id, ArchiveIndex::Extent{entry.data_offset, entry.size}).second)
      return invalid("duplicate chunk entry");
  }
  if (!manifest_seen) return invalid("the manifest is missing (the archive may be truncated)");
  // The reader borrowed the descriptor during the scan; ownership passes to the index only once
  // the whole archive was accepted. On the earlier returns `file` closes it.
  index.fd_ = std::move(file);
  return index;
}

namespace {

// pread takes an explicit offset and leaves the file position alone, so reads can come in any
// order. If 4096 bytes are wanted at offset 1536 and the first call returns 1000, the next asks
// for 3096 bytes at 2536.
ErrorOr<void> read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto got = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(codes::invalid_backup_archive, "failed to read the archive: " + base::errno_text());
    }
    // The extent was valid when indexed, so an early end means the file is shorter than its
    // entries claim.
    if (got == 0) return fail(codes::invalid_backup_archive, "the archive is truncated");
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

ErrorOr<void> ArchiveIndex::read_range_into(Extent extent, Bytes& out) {
  out.resize(extent.length);
  return read_exactly(fd_.get(), extent.offset, out);
}

ErrorOr<Bytes> ArchiveIndex::read_range(std::uint64_t offset, std::uint64_t length) {
  Bytes bytes;
  TRY(read_range_into({offset, length}, bytes));
  return bytes;
}

ErrorOr<Bytes> ArchiveIndex::read_manifest() { return read_range(manifest_.offset, manifest_.length); }

// The common gate for chunk reads by ID: an unknown ID is missing, while one with too few bytes to
// be a sealed chunk is corrupt. Callers can tell the two apart by code.
ErrorOr<ArchiveIndex::Extent> ArchiveIndex::chunk_extent(const std::string& id) const {
  auto found = chunks_.find(id);
  if (found == chunks_.end()) return fail(codes::missing_backup_chunk, "missing backup chunk " + id);
  if (found->second.length < min_sealed_chunk)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} has an invalid size", id));
  return found->second;
}

ErrorOr<Bytes> ArchiveIndex::read(const std::string& id) {
  Bytes bytes;
  TRY(read_range_into(TRY(chunk_extent(id)), bytes));
  return bytes;
}

ErrorOr<void> ArchiveIndex::read_into(const std::string& id, Bytes& out) {
  return read_range_into(TRY(chunk_extent(id)), out);
}

// Grows the buffer but does not shrink it, which avoids refilling memory when chunk sizes vary.
// With a 5000-byte buffer and a 3000-byte chunk, the last 2000 bytes are leftovers, so use the
// returned span and not the buffer's size. The span ends with the buffer's next resize.
ErrorOr<std::span<const std::uint8_t>> ArchiveIndex::read_into_prefix(const std::string& id, Bytes& buffer) {
  auto extent = TRY(chunk_extent(id));
  if (buffer.size() < extent.length) buffer.resize(extent.length);
  auto into = std::span<std::uint8_t>(buffer).first(extent.length);
  TRY(read_exactly(fd_.get(), extent.offset, into));
  return into;
}

ErrorOr<std::uint64_t> ArchiveIndex::sealed_length(const std::string& id) { return TRY(chunk_extent(id)).length; }

// Returns the sealed manifest without touching the chunks. The link tests come first because the
// stat and open that follow would go through a link unnoticed.
ErrorOr<Bytes> open_backup_directory(const fs::path& folder) {
  if (is_link_itself(folder)) return fail(codes::invalid_backup_manifest, "backup directory must not be a symbolic link");
  if (is_link_itself(folder / "chunks")) return fail(codes::invalid_backup_manifest, "chunks directory must not be a symbolic link");
  auto manifest = folder / "manifest.enc";
  if (is_link_itself(manifest)) return fail(codes::invalid_backup_manifest, "manifest must not be a symbolic link");
  struct stat status {};
  if (::stat(manifest.c_str(), &status) != 0)
    return fail(codes::backup_not_found, "encrypted manifest not found: " + base::errno_text());
  // Checked before reading, as the size decides how much memory is allocated.
  if (static_cast<std::uint64_t>(status.st_size) > max_manifest_blob)
    return fail(codes::invalid_backup_manifest, "encrypted manifest exceeds supported size");
  auto bytes = read_file_whole(manifest, static_cast<std::uint64_t>(status.st_size));
  if (!bytes) return fail(codes::backup_not_found, "encrypted manifest not found: " + bytes.error().text());
  return bytes;
}

namespace {

// Shared by reading and by size queries, so both refuse the same files: links, absent files, and
// sizes outside the sealed chunk range.
ErrorOr<std::uint64_t> directory_chunk_size(const fs::path& path, const std::string& id) {
  if (is_link_itself(path)) return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} must not be a symbolic link", id));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return fail(codes::missing_backup_chunk, fmt::format("missing backup chunk {}: {}", id, base::errno_text()));
  auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < min_sealed_chunk || size > max_sealed_chunk)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} has an invalid size", id));
  return size;
}

fs::path directory_chunk_path(const fs::path& folder, const std::string& id) {
  return folder / "chunks" / (id + ".bin");
}

}  // namespace

ErrorOr<Bytes> read_directory_chunk(const fs::path& folder, const std::string& id) {
  auto path = directory_chunk_path(folder, id);
  auto size = TRY(directory_chunk_size(path, id));
  auto bytes = read_file_whole(path, size);
  // The file may disappear between the size check and the open, so a failure here is reported as a
  // missing chunk too.
  if (!bytes) return fail(codes::missing_backup_chunk, fmt::format("missing backup chunk {}: {}", id, bytes.error()));
  return bytes;
}

ErrorOr<std::uint64_t> DirectorySource::sealed_length(const std::string& id) {
  return directory_chunk_size(directory_chunk_path(folder_, id), id);
}

ErrorOr<Bytes> DirectorySource::read(const std::string& id) { return read_directory_chunk(folder_, id); }
ErrorOr<Bytes> DirectorySource::read_manifest() { return open_backup_directory(folder_); }

std::optional<std::string> DirectorySource::some_chunk_id() {
  std::error_code ec;
  // If the directory cannot be opened, the error code form yields an empty range and the result is
  // no ID. Otherwise the first well-formed name wins, in whatever order the filesystem lists them;
  // its content is not looked at.
  for (const auto& entry : fs::directory_iterator(folder_ / "chunks", ec)) {
    const fs::path name = entry.path().filename();
    if (name.extension() == ".bin" && is_chunk_id_text(name.stem().string())) return name.stem().string();
  }
  return std::nullopt;
}

std::optional<std::string> ArchiveIndex::some_chunk_id() {
  if (chunks_.empty()) return std::nullopt;
  return chunks_.begin()->first;
}

// Looks at the first two entries at most, so even a large archive is answered quickly. An empty
// result means no "backup-id" entry was among them, which is not an error; an unreadable file or a
// malformed entry is. The rest of the archive is not checked, unlike in read_backup_archive.
ErrorOr<std::optional<std::string>> get_local_backup_id(const fs::path& source) {
  base::UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_without_code(base::errno_text());
  TarReader reader(file.get());
  for (int i = 0; i < 2; ++i) {
    auto entry = TRY(reader.next());
    if (!entry) break;
    if (entry->name != "backup-id") continue;
    if (entry->size != 32) return fail(codes::invalid_backup_archive, "invalid backup ID length");
    return std::optional<std::string>(TRY(read_entry_text(reader, entry->size)));
  }
  return std::optional<std::string>{};
}

}  // namespace corvane::encrypted_backup
