#pragma once
// What the encrypted backup tests share: a fixed key, files written and read
// whole, reproducible random content, and a digest of every file of a tree
// for byte-for-byte comparisons of a project with its restore.

#include "backup_key/backup_crypto.hpp"
#include "base/sha256_hex.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::encrypted_backup::testing_support {

inline BackupKey filled_key(std::uint8_t fill) {
  BackupKey key;
  key.fill(fill);
  return key;
}

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every regular file below the folder, by relative path, with its SHA-256.
inline std::map<std::string, std::string> tree_digests(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out[std::filesystem::relative(entry.path(), root).string()] = base::sha256_hex(as_bytes(read_file(entry.path())));
  return out;
}

// Keeps plaintexts by ID, as a destination that seals nothing, and every ID
// it was asked to store, in order.
class MemorySink : public ChunkSink {
 public:
  ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext, const ChunkIdSet*) override {
    asked.push_back(id);
    return chunks.emplace(id, Bytes(plaintext.begin(), plaintext.end())).second;
  }
  std::map<std::string, Bytes> chunks;
  std::vector<std::string> asked;
};

// Every entry of a tar stream with its whole data, as the archive's reader
// hands them over.
inline ErrorOr<std::vector<std::pair<std::string, Bytes>>> read_tar_entries(const std::filesystem::path& archive) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_without_code("cannot open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  TarReader reader(fd);
  std::vector<std::pair<std::string, Bytes>> entries;
  for (;;) {
    auto entry = TRY(reader.next());
    if (!entry) return entries;
    Bytes data(entry->size);
    std::size_t filled = 0;
    while (filled < data.size()) {
      auto got = TRY(reader.read_data(data.data() + filled, data.size() - filled));
      if (got == 0) return fail_without_code("short entry " + entry->name);
      filled += got;
    }
    entries.emplace_back(entry->name, std::move(data));
  }
}

}  // namespace corvane::encrypted_backup::testing_support
