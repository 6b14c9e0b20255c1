#pragma once
// What a restore reads a snapshot through: the sealed manifest and, by ID,
// the sealed chunk objects. Two sources exist: the index of a local archive
// and a snapshot folder ("manifest.enc" and "chunks/{id}.bin").

#include "base/unique_fd.hpp"
#include "encrypted_backup/chunk_verify.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

namespace corvane::encrypted_backup {

inline constexpr std::uint64_t max_manifest_blob = 268435456;

class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual ErrorOr<Bytes> read(const std::string& id) = 0;
  virtual ErrorOr<Bytes> read_manifest() = 0;
  // Some chunk the source holds, if it can name one: a chunk that opens
  // shows that the key is right when the manifest does not.
  virtual std::optional<std::string> some_chunk_id() { return std::nullopt; }
  // The same bytes as `read`, into a buffer the caller keeps from chunk to
  // chunk; safe to call from several threads at once.
  virtual ErrorOr<void> read_into(const std::string& id, Bytes& out) {
    out = TRY(read(id));
    return {};
  }
  // The same into the first bytes of a buffer that only ever grows, so
  // that chunks of varying sizes cost no zero fill: the chunk's span of it,
  // from the buffer's start.
  virtual ErrorOr<std::span<const std::uint8_t>> read_into_prefix(const std::string& id, Bytes& buffer) {
    TRY(read_into(id, buffer));
    return std::span<const std::uint8_t>(buffer);
  }
  // The chunk's plaintext, checked against its ID, in the first bytes of
  // `buffer` (as `read_into_prefix`): what a restore reads chunks through. A
  // source that holds several copies of a chunk tries the others here when
  // one fails the check.
  virtual ErrorOr<std::span<const std::uint8_t>> open_into_prefix(const std::string& id, const BackupKey& key,
                                                                  Bytes& buffer) {
    auto sealed = TRY(read_into_prefix(id, buffer));
    return verify_chunk_in_place(std::span(buffer).first(sealed.size()), key, id);
  }
  // The workers a restore from this source runs (at most 8): by default a
  // core each, since reading a local chunk costs less than opening it.
  virtual std::size_t restore_workers() const { return std::thread::hardware_concurrency(); }
  // The size `read` would give, with its failures; the two sources tell it
  // without reading the chunk.
  virtual ErrorOr<std::uint64_t> sealed_length(const std::string& id) { return TRY(read(id)).size(); }
  ChunkSource chunk_source() {
    return [this](const std::string& id) { return read(id); };
  }
};

// Another source that refuses every chunk once `cancel` is set, so that a
// restore cut short stops at its next chunk and takes its staging folder
// away with it.
class CancellableSource : public SnapshotSource {
 public:
  CancellableSource(SnapshotSource& inner, const std::atomic<bool>& cancel, Error refusal)
      : inner_(inner), cancel_(cancel), refusal_(std::move(refusal)) {}
  ErrorOr<Bytes> read(const std::string& id) override {
    TRY(go_on());
    return inner_.read(id);
  }
  ErrorOr<Bytes> read_manifest() override { return inner_.read_manifest(); }
  std::optional<std::string> some_chunk_id() override { return inner_.some_chunk_id(); }
  ErrorOr<void> read_into(const std::string& id, Bytes& out) override {
    TRY(go_on());
    return inner_.read_into(id, out);
  }
  ErrorOr<std::span<const std::uint8_t>> read_into_prefix(const std::string& id, Bytes& buffer) override {
    TRY(go_on());
    return inner_.read_into_prefix(id, buffer);
  }
  ErrorOr<std::span<const std::uint8_t>> open_into_prefix(const std::string& id, const BackupKey& key,
                                                          Bytes& buffer) override {
    TRY(go_on());
    return inner_.open_into_prefix(id, key, buffer);
  }
  std::size_t restore_workers() const override { return inner_.restore_workers(); }
  ErrorOr<std::uint64_t> sealed_length(const std::string& id) override { return inner_.sealed_length(id); }

 private:
  ErrorOr<void> go_on() const {
    if (cancel_.load(std::memory_order_acquire)) return std::unexpected(refusal_);
    return {};
  }
  SnapshotSource& inner_;
  const std::atomic<bool>& cancel_;
  Error refusal_;
};

// An archive read once from start to end, every entry checked; afterwards
// each chunk is one positioned read.
class ArchiveIndex : public SnapshotSource {
 public:
  ~ArchiveIndex() override;
  ArchiveIndex(ArchiveIndex&& other) noexcept;
  ArchiveIndex& operator=(ArchiveIndex&&) = delete;

  ErrorOr<Bytes> read(const std::string& id) override;
  ErrorOr<Bytes> read_manifest() override;
  ErrorOr<void> read_into(const std::string& id, Bytes& out) override;
  ErrorOr<std::span<const std::uint8_t>> read_into_prefix(const std::string& id, Bytes& buffer) override;
  ErrorOr<std::uint64_t> sealed_length(const std::string& id) override;
  ErrorOr<Bytes> read_range(std::uint64_t offset, std::uint64_t length);
  std::optional<std::string> some_chunk_id() override;
  std::size_t chunk_count() const { return chunks_.size(); }

  friend ErrorOr<ArchiveIndex> read_backup_archive(const std::filesystem::path& archive, const std::string& backup_id);

 private:
  explicit ArchiveIndex(base::UniqueFd fd) : fd_(std::move(fd)) {}
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  ErrorOr<Extent> chunk_extent(const std::string& id) const;
  ErrorOr<void> read_range_into(Extent extent, Bytes& out);
  base::UniqueFd fd_;
  std::map<std::string, Extent, std::less<>> chunks_;
  Extent manifest_;
};

ErrorOr<ArchiveIndex> read_backup_archive(const std::filesystem::path& archive, const std::string& backup_id);


// A snapshot in the folder form; holds only its path.
class DirectorySource : public SnapshotSource {
 public:
  explicit DirectorySource(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ErrorOr<Bytes> read(const std::string& id) override;
  ErrorOr<Bytes> read_manifest() override;
  std::optional<std::string> some_chunk_id() override;
  ErrorOr<std::uint64_t> sealed_length(const std::string& id) override;

 private:
  std::filesystem::path folder_;
};

ErrorOr<Bytes> open_backup_directory(const std::filesystem::path& folder);
ErrorOr<Bytes> read_directory_chunk(const std::filesystem::path& folder, const std::string& id);

// The "backup-id" among the first two entries of an archive, or none.
ErrorOr<std::optional<std::string>> get_local_backup_id(const std::filesystem::path& source);

}  // namespace corvane::encrypted_backup
