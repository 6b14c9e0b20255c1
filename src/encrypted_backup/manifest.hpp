#pragma once
// The root document of every encrypted snapshot: the list of its files
// (inline, version 3) or of the shards that hold them (version 4), sealed
// with the backup key as `manifest.enc`.

#include "backup_key/backup_crypto.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::encrypted_backup {

struct FileRecord {
  std::string path;
  std::uint64_t length = 0;
  std::vector<std::string> chunks;
  std::vector<std::string> chunk_lists;
  bool packed = false;
  std::uint64_t offset = 0;
  std::optional<std::string> hash;
  bool operator==(const FileRecord&) const = default;
};

struct ShardRef {
  std::string id;
  std::uint32_t depth = 0;
  std::uint32_t prefix = 0;
  std::uint64_t count = 0;
  bool operator==(const ShardRef&) const = default;
};

struct Manifest {
  std::uint32_t version = 3;
  std::string backup_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> head;
  std::vector<FileRecord> files;
  std::vector<ShardRef> shards;
  bool operator==(const Manifest&) const = default;
};

inline constexpr std::uint32_t inline_manifest_version = 3;
inline constexpr std::uint32_t sharded_manifest_version = 4;
inline constexpr std::uint64_t max_shard_records = 200000;
inline constexpr std::size_t max_manifest_shards = 200000;
inline constexpr std::size_t large_manifest_text = 67108864;

// What the builder hands back: inline records, or shard references.
using ManifestContent = std::variant<std::vector<FileRecord>, std::vector<ShardRef>>;

// The repository a snapshot was made from: its ID and optional head.
using RepositoryPair = std::pair<std::string, std::optional<std::string>>;

// First four bytes of SHA-256 of the path, big-endian.
std::uint32_t path_shard_key(std::string_view path);

// Range of a shard in 64-bit arithmetic: [start, end).
std::uint64_t shard_range_start(std::uint32_t depth, std::uint32_t prefix);
std::uint64_t shard_range_end(std::uint32_t depth, std::uint32_t prefix);

Manifest build_manifest(ManifestContent content, const std::string& backup_id);

void serialize_file_record(const FileRecord& record, std::string& out);
void serialize_shard_ref(const ShardRef& shard, std::string& out);
std::string manifest_json(const Manifest& manifest);

// Sets the repository fields of the manifest, then seals its text.
ErrorOr<Bytes> serialize_backup_manifest(Manifest& manifest, const std::optional<RepositoryPair>& repository,
                                         const BackupKey& key);

ErrorOr<void> read_manifest_version(std::string_view text);
// Its failures call the text "manifest", or what `named` says it is.
ErrorOr<Manifest> parse_backup_manifest(std::string_view text, std::string_view named = "manifest");
ErrorOr<void> check_manifest_layout(const Manifest& manifest);
ErrorOr<Manifest> decode_backup_manifest(std::span<const std::uint8_t> sealed, const std::string& expected_backup_id,
                                         const BackupKey& key);

// One file record on its own (a spool line); the error is the reader's text.
ErrorOr<FileRecord> parse_file_record(std::string_view text);

// Views of plaintext bytes as text.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::encrypted_backup
