#pragma once
// The names and the storing step every encrypted snapshot shares: a chunk is
// named by the keyed hash of its plaintext, every path that enters or leaves
// a snapshot obeys one rule, and a writer hands its chunks to a destination
// through one small interface.

#include "backup_key/backup_crypto.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace corvane::encrypted_backup {

using ChunkIdSet = std::set<std::string>;

inline constexpr std::size_t chunk_id_length = 64;
// A plaintext chunk of any kind is at most this long.
inline constexpr std::size_t max_chunk_plaintext = 4194304;
inline constexpr std::size_t min_sealed_chunk = sealed_overhead;
inline constexpr std::size_t max_sealed_chunk = max_chunk_plaintext + sealed_overhead;

// Lower-case hex of HMAC-SHA-256 over the plaintext, keyed with the backup key.
std::string chunk_id(const BackupKey& key, std::span<const std::uint8_t> data);

// Exactly 64 characters of 0-9, a-f, A-F.
bool is_chunk_id_text(std::string_view text);

// "unsafeRestorePath::unsafe backup path: {path}" for an empty path, a "\",
// a leading "/", a first component "." or any "..".
ErrorOr<void> check_backup_path(std::string_view path);

// Where a snapshot run stores its chunks. `put_chunk` seals and stores the
// plaintext unless the destination already holds it: true when a new object
// was stored. Used by one run's thread only.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                  const ChunkIdSet* referenced) = 0;
  // A sink that stores nearly every chunk it gets may take them sealed on a
  // worker thread in advance; the sealed bytes are the `seal` of the plaintext.
  virtual bool takes_presealed() const { return false; }
  virtual ErrorOr<bool> put_presealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext, Bytes,
                                            const ChunkIdSet* referenced) {
    return put_chunk(id, plaintext, referenced);
  }
  // The same with the sealed bytes only lent for the call, so that the
  // caller can seal the next chunk into the same buffer. `sealed_digest`
  // (lower-case hex SHA-256 of the sealed bytes) is empty unless the sink
  // asked for it.
  virtual ErrorOr<bool> put_sealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> sealed, std::string_view /*sealed_digest*/,
                                         const ChunkIdSet* referenced) {
    return put_presealed_chunk(id, plaintext, Bytes(sealed.begin(), sealed.end()), referenced);
  }
  // A sink that records a digest of every sealed chunk it keeps lets the
  // workers that seal compute it, rather than its one thread.
  virtual bool wants_sealed_digest() const { return false; }
};

struct ChunkCounters {
  std::uint64_t stored = 0;
  std::uint64_t reused = 0;
};

ErrorOr<std::string> store_chunk(ChunkSink& sink, const BackupKey& key, std::span<const std::uint8_t> plaintext,
                                 const ChunkIdSet* referenced, ChunkCounters& counters);

// The same step for a chunk whose ID was already computed (on a worker thread).
ErrorOr<void> store_chunk_with_id(ChunkSink& sink, const std::string& id, std::span<const std::uint8_t> plaintext,
                                  const ChunkIdSet* referenced, ChunkCounters& counters,
                                  std::optional<Bytes> sealed = std::nullopt);

// The same for a chunk sealed in advance, its sealed bytes only lent.
ErrorOr<void> store_sealed_chunk(ChunkSink& sink, const std::string& id, std::span<const std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> sealed, std::string_view sealed_digest,
                                 const ChunkIdSet* referenced, ChunkCounters& counters);

}  // namespace corvane::encrypted_backup
