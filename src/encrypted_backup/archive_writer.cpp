#include "encrypted_backup/archive_writer.hpp"

#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/tar_stream.hpp"
#include "device_identity.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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
  }
  return {};
}

ErrorOr<void> ArchiveWriter::append_entry(const std::string& name, std::span<const std::uint8_t> data) {
  auto header = tar_header(name, data.size());
  static const std::array<std::uint8_t, tar_block> zeros{};
  auto padding = (tar_block - data.size() % tar_block) % tar_block;
  for (auto part : {std::span<const std::uint8_t>(header), data, std::span<const std::uint8_t>(zeros).first(padding)}) {
    auto wrote = write_all(part);
    if (!wrote) return fail("failed to build archive: " + wrote.error());
  }
  record_.insert_or_assign(name, WrittenEntry{data.size(), sha256_hex(data)});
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
  auto sealed = TRY(seal(plaintext, key_));
  return put_presealed_chunk(id, plaintext, std::move(sealed), nullptr);
}

ErrorOr<bool> ArchiveSink::put_presealed_chunk(const std::string& id, std::span<const std::uint8_t>, Bytes sealed,
                                               const ChunkIdSet*) {
  if (!written_.insert(id).second) return false;
  TRY(writer_.append_entry("chunks/" + id + ".bin", sealed));
  return true;
}

ErrorOr<void> verify_written_archive(const std::filesystem::path& archive, const WrittenRecord& record) {
  auto failed = [](std::string detail) { return fail("invalidBackupArchive::verification failed: " + detail); };
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  TarReader reader(fd);
  std::set<std::string> names;
  std::string last;
  std::array<std::uint8_t, 8192> block{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (;;) {
    auto entry = reader.next();
    if (!entry) return failed(entry.error());
    if (!*entry) break;
    const auto& name = (*entry)->name;
    auto expected = record.find(name);
    if (expected == record.end()) return failed("unexpected entry " + name);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::uint64_t count = 0;
    for (;;) {
      auto got = reader.read_data(block.data(), block.size());
      if (!got) return failed(name + ": " + got.error());
      if (*got == 0) break;
      count += *got;
      EVP_DigestUpdate(context.get(), block.data(), *got);
    }
    Sha256Digest digest{};
    EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
    if (count != expected->second.length || hex_encode(digest) != expected->second.digest)
      return failed(name + " does not match what was written");
    if (!names.insert(name).second) return failed("duplicate entry " + name);
    last = name;
  }
  if (names.size() != record.size() || last != "manifest.enc") return failed("the archive is incomplete");
  return {};
}

}  // namespace corvane::encrypted_backup
