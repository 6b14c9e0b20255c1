#pragma once
// The local archive: a tar file holding "backup-id", every sealed chunk once
// and "manifest.enc" last. The writer records what it wrote so that the
// finished file can be read back and compared entry by entry.

#include "encrypted_backup/chunk_store.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace corvane::encrypted_backup {

struct EarlyReadBack {
  std::uint64_t data_offset = 0;
  std::string digest;  // of the whole entry's data as read back
};

struct WrittenEntry {
  std::uint64_t length = 0;
  std::string digest;  // lower-case hex SHA-256 of the data
  // Read back from the file while the rest was still being written, so that
  // the final check has only the headers left to read.
  std::optional<EarlyReadBack> read_back;
};

using WrittenRecord = std::map<std::string, WrittenEntry>;

class ReadBackQueue;

// Writes to a file it does not own; an unfinished writer writes the end
// blocks when it goes, ignoring a failure. Every entry is read back behind
// the writing on other threads when the file is open for reading too.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(int fd);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // "failed to build archive: {error}". `digest`: the data's lower-case hex
  // SHA-256 when the caller has it already.
  ErrorOr<void> append_entry(const std::string& name, std::span<const std::uint8_t> data,
                             std::string_view digest = {});
  // "failed to finish archive: {error}". The record then holds what was read back.
  ErrorOr<void> finish();
  const WrittenRecord& record() const { return record_; }

 private:
  ErrorOr<void> write_all(std::span<const std::uint8_t> bytes);
  void start_writeback();
  int fd_;
  bool finished_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t written_back_ = 0;  // bytes handed to the disk so far
  WrittenRecord record_;
  std::unique_ptr<ReadBackQueue> read_back_;
};

// The chunk sink of an archive: every chunk ID once, sealed.
// The text of a local backup cut short (by quitting, through `cancel`).
inline constexpr std::string_view local_backup_cancelled = "the local backup was cancelled before it finished";

class ArchiveSink : public ChunkSink {
 public:
  // Once `cancel` is set, every chunk fails with "backupCancelled::…".
  ArchiveSink(const BackupKey& key, ArchiveWriter& writer, const std::atomic<bool>* cancel = nullptr)
      : key_(key), writer_(writer), cancel_(cancel) {}
  ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                          const ChunkIdSet* referenced) override;
  bool takes_presealed() const override { return true; }
  ErrorOr<bool> put_presealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext, Bytes sealed,
                                    const ChunkIdSet* referenced) override;
  ErrorOr<bool> put_sealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> sealed, std::string_view sealed_digest,
                                 const ChunkIdSet* referenced) override;
  bool wants_sealed_digest() const override { return true; }

 private:
  BackupKey key_;
  ArchiveWriter& writer_;
  const std::atomic<bool>* cancel_;
  std::set<std::string> written_;
  Bytes sealed_;  // kept across chunks
};

// "invalidBackupArchive::verification failed: {detail}".
ErrorOr<void> verify_written_archive(const std::filesystem::path& archive, const WrittenRecord& record);

}  // namespace corvane::encrypted_backup
