/*
 * Builds a tar archive on a descriptor and afterwards checks the file against a record of what was
 * written. ArchiveSink turns chunks into entries through append_entry, which writes an entry,
 * records its length and digest, and queues its bytes for reading back. finish() ends the archive
 * and merges the read-back digests into the record. verify_written_archive needs that record and
 * the completed file, in which "manifest.enc" must be the last entry.
 */
#include "encrypted_backup/archive_writer.hpp"

#include "base/errno_text.hpp"
#include "base/run_workers.hpp"
#include "base/sha256_hex.hpp"
#include "base/unique_fd.hpp"
#include "encrypted_backup/archive_read_back.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::encrypted_backup {

namespace {

// Two zero blocks are tar's end-of-archive mark.
const std::array<std::uint8_t, 2 * tar_block> end_blocks{};

}  // namespace

ArchiveWriter::ArchiveWriter(int fd) : fd_(fd), read_back_(std::make_unique<ReadBackQueue>(fd)) {}

ArchiveWriter::~ArchiveWriter() {
  if (!finished_) (void)write_all(end_blocks);
}

// A write may take only part of the span, so the loop goes on with the rest. `written_` starts at
// zero and serves as a file offset elsewhere, so the descriptor must start at the beginning of the
// file.
ErrorOr<void> ArchiveWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    written_ += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

// The disk starts on what was written while the rest is still being
// sealed, so that the final full flush has little left to wait for. Only a
// hint: a failure here shows at that flush.
void ArchiveWriter::start_writeback() {
#if defined(__linux__)
  constexpr std::uint64_t step = 32 * 1024 * 1024;
  // Waits until a full step has gathered: with sealed chunks of about 4 MiB, that is roughly every
  // eighth entry.
  if (written_ - written_back_ < step) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
  // Moves on whatever the call returned, so a range is hinted once and not retried.
  written_back_ = written_;
#endif
}

ErrorOr<void> ArchiveWriter::append_entry(const std::string& name, std::span<const std::uint8_t> data,
                                          std::string_view digest) {
  auto header = tar_header(name, data.size());
  // Taken before the header goes out, because `written_` moves with each write. The header fills
  // one block, so the first entry's data starts at 512.
  const std::uint64_t data_offset = written_ + tar_block;
  static const std::array<std::uint8_t, tar_block> zeros{};
  // Tar data fills whole blocks. 1000 bytes leave 488 in the last block and need 24 more; for 1024
  // the inner result is 512, which the outer remainder turns into 0.
  auto padding = (tar_block - data.size() % tar_block) % tar_block;
  for (auto part : {std::span<const std::uint8_t>(header), data, std::span<const std::uint8_t>(zeros).first(padding)}) {
    auto wrote = write_all(part);
    if (!wrote) return fail_without_code("failed to build archive: " + wrote.error().text());
  }
  // A digest passed in is recorded unchecked and later compared as text, so it must be the
  // lower-case hex of exactly these bytes.
  record_.insert_or_assign(name, WrittenEntry{data.size(), digest.empty() ? base::sha256_hex(data) : std::string(digest)});
  // Queued only once the whole entry is written, since another thread may read the range at once.
  read_back_->add(name, data_offset, data.size());
  start_writeback();
  return {};
}

ErrorOr<void> ArchiveWriter::finish() {
  // Set before the write, so that the destructor does not add the end blocks again after a failure
  // here.
  finished_ = true;
  auto wrote = write_all(end_blocks);
  if (!wrote) return fail_without_code("failed to finish archive: " + wrote.error().text());
  // Waits for the queue to read everything added. An entry it could not read back keeps an empty
  // `read_back`, and the final check reads it from the file instead.
  for (auto& [name, read] : read_back_->finish())
    if (auto entry = record_.find(name); entry != record_.end()) entry->second.read_back = std::move(read);
  return {};
}

ErrorOr<bool> ArchiveSink::put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                     const ChunkIdSet*) {
  // Looked up before sealing, so that a repeated chunk costs no cipher work.
  if (written_.contains(id)) return false;
  TRY(seal(plaintext, key_, sealed_));
  return put_sealed_chunk(id, plaintext, sealed_, {}, nullptr);
}

ErrorOr<bool> ArchiveSink::put_presealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                               Bytes sealed, const ChunkIdSet* referenced) {
  return put_sealed_chunk(id, plaintext, sealed, {}, referenced);
}

ErrorOr<bool> ArchiveSink::put_sealed_chunk(const std::string& id, std::span<const std::uint8_t>,
                                            std::span<const std::uint8_t> sealed, std::string_view sealed_digest,
                                            const ChunkIdSet*) {
  if (cancel_ && cancel_->load(std::memory_order_acquire)) return fail(codes::backup_cancelled, local_backup_cancelled);
  // The insert is both the lookup and the claim: a second arrival of the same ID writes nothing
  // and counts as not stored.
  if (!written_.insert(id).second) return false;
  TRY(writer_.append_entry("chunks/" + id + ".bin", sealed, sealed_digest));
  return true;
}

namespace {

// What the writer read back already, when it is of this entry at this place.
ReadBack early_or_read_now(int fd, const TarEntry& entry, const WrittenRecord& record) {
  auto expected = record.find(entry.name);
  // Not worth reading: the verdict rejects the unknown name before it looks at this result.
  if (expected == record.end()) return {};
  const auto& early = expected->second.read_back;
  // The offset ties the early digest to this very entry, not to another of the same name. The
  // early result carries no length, so the header's size is held against the recorded one.
  if (early && early->data_offset == entry.data_offset && entry.size == expected->second.length)
    return ReadBack{entry.size, early->digest, std::nullopt};
  return read_back_range(fd, entry.data_offset, entry.size);
}

}  // namespace

// The headers are read in order; the entries' data that the writer has not
// read back already is read and hashed on several threads; the verdict then
// goes through the entries in order, so the first fault in the file is the
// one reported.
ErrorOr<void> verify_written_archive(const std::filesystem::path& archive, const WrittenRecord& record) {
  auto failed = [](std::string detail) { return fail(codes::invalid_backup_archive, "verification failed: " + detail); };
  base::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failed(base::errno_text(errno));
  const int fd = file.get();
  TarReader reader(fd);
  std::vector<TarEntry> entries;
  std::optional<std::string> header_error;
  for (;;) {
    auto entry = reader.next();
    if (!entry) {
      // Kept rather than returned, so that a fault in an entry before the bad header is reported
      // first.
      header_error = entry.error().text();
      break;
    }
    if (!*entry) break;
    entries.push_back(std::move(**entry));
  }

  std::vector<ReadBack> read_back(entries.size());
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one
  // thread.
  auto threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Each call writes only the slot of its own index, so the results need no lock. The vector has
  // its full size beforehand and never moves.
  auto ran = base::run_workers(
      std::span(entries), threads,
      [&](const TarEntry& entry, std::size_t i) { read_back[i] = early_or_read_now(fd, entry, record); },
      base::never_cancelled, base::WorkerOptions{.calling_thread_works = true});
  if (!ran) return fail(Error::from_text(std::move(ran).error()));

  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& name = entries[i].name;
    auto expected = record.find(name);
    if (expected == record.end()) return failed("unexpected entry " + name);
    if (read_back[i].error) return failed(name + ": " + *read_back[i].error);
    // The count catches a file cut short within an entry, where fewer bytes than the header
    // promises could be read.
    if (read_back[i].count != expected->second.length || read_back[i].digest != expected->second.digest)
      return failed(name + " does not match what was written");
    if (!names.insert(name).second) return failed("duplicate entry " + name);
  }
  if (header_error) return failed(*header_error);
  // The names seen are distinct and all in the record, so equal sizes mean that none is missing:
  // three seen of four recorded fails here.
  if (names.size() != record.size() || entries.empty() || entries.back().name != "manifest.enc")
    return failed("the archive is incomplete");
  return {};
}

}  // namespace corvane::encrypted_backup
