#include "encrypted_backup/archive_writer.hpp"

#include "core/device_identity.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::encrypted_backup {

namespace {

const std::array<std::uint8_t, 2 * tar_block> end_blocks{};

}  // namespace

ArchiveWriter::~ArchiveWriter() {
  if (!finished_) (void)write_all(end_blocks);
}

ErrorOr<void> ArchiveWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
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
  if (written_ - written_back_ < step) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
  written_back_ = written_;
#endif
}

ErrorOr<void> ArchiveWriter::append_entry(const std::string& name, std::span<const std::uint8_t> data,
                                          std::string_view digest) {
  auto header = tar_header(name, data.size());
  static const std::array<std::uint8_t, tar_block> zeros{};
  auto padding = (tar_block - data.size() % tar_block) % tar_block;
  for (auto part : {std::span<const std::uint8_t>(header), data, std::span<const std::uint8_t>(zeros).first(padding)}) {
    auto wrote = write_all(part);
    if (!wrote) return fail("failed to build archive: " + wrote.error());
  }
  record_.insert_or_assign(name, WrittenEntry{data.size(), digest.empty() ? sha256_hex(data) : std::string(digest)});
  start_writeback();
  return {};
}

ErrorOr<void> ArchiveWriter::finish() {
  finished_ = true;
  auto wrote = write_all(end_blocks);
  if (!wrote) return fail("failed to finish archive: " + wrote.error());
  return {};
}

ErrorOr<bool> ArchiveSink::put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                     const ChunkIdSet*) {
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
  if (!written_.insert(id).second) return false;
  TRY(writer_.append_entry("chunks/" + id + ".bin", sealed, sealed_digest));
  return true;
}

namespace {

struct ReadBack {
  std::uint64_t count = 0;
  std::string digest;
  std::optional<std::string> error;  // a read that failed
};

// The data of one entry, read by position in blocks of 8 KiB.
ReadBack read_entry_data(int fd, const TarEntry& entry) {
  ReadBack out;
  std::array<std::uint8_t, 8192> block{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  while (out.count < entry.size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), entry.size - out.count));
    auto got = ::pread(fd, block.data(), want, static_cast<off_t>(entry.data_offset + out.count));
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      return out;
    }
    if (got == 0) break;  // the file ends inside the entry
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    out.count += static_cast<std::uint64_t>(got);
  }
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  out.digest = hex_encode(digest);
  return out;
}

}  // namespace

// The headers are read in order; the entries' data, which is most of the
// work, is read and hashed on several threads; the verdict then goes through
// the entries in order, so the first fault in the file is the one reported.
ErrorOr<void> verify_written_archive(const std::filesystem::path& archive, const WrittenRecord& record) {
  auto failed = [](std::string detail) { return fail("invalidBackupArchive::verification failed: " + detail); };
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  TarReader reader(fd);
  std::vector<TarEntry> entries;
  std::optional<std::string> header_error;
  for (;;) {
    auto entry = reader.next();
    if (!entry) {
      header_error = entry.error();
      break;
    }
    if (!*entry) break;
    entries.push_back(std::move(**entry));
  }

  std::vector<ReadBack> read_back(entries.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (auto i = next++; i < entries.size(); i = next++)
      if (record.contains(entries[i].name)) read_back[i] = read_entry_data(fd, entries[i]);
  };
  {
    std::vector<std::jthread> workers;
    auto threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (std::size_t i = 1; i < std::min(threads, entries.size()); ++i) workers.emplace_back(work);
    work();
  }

  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& name = entries[i].name;
    auto expected = record.find(name);
    if (expected == record.end()) return failed("unexpected entry " + name);
    if (read_back[i].error) return failed(name + ": " + *read_back[i].error);
    if (read_back[i].count != expected->second.length || read_back[i].digest != expected->second.digest)
      return failed(name + " does not match what was written");
    if (!names.insert(name).second) return failed("duplicate entry " + name);
  }
  if (header_error) return failed(*header_error);
  if (names.size() != record.size() || entries.empty() || entries.back().name != "manifest.enc")
    return failed("the archive is incomplete");
  return {};
}

}  // namespace corvane::encrypted_backup
