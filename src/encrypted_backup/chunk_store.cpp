/*
 * Names chunks by keyed hash, checks the text of IDs and paths, and passes chunks to a sink while
 * counting new and reused ones. store_chunk computes the ID and goes on through
 * store_chunk_with_id; callers that have the ID already enter there, or at store_sealed_chunk with
 * lent sealed bytes.
 */
#include "encrypted_backup/chunk_store.hpp"

#include "base/hex.hpp"

namespace corvane::encrypted_backup {

std::string chunk_id(const BackupKey& key, std::span<const std::uint8_t> data) {
  auto mac = hmac_sha256(key, data);
  return base::hex_encode(mac);
}

bool is_chunk_id_text(std::string_view text) {
  if (text.size() != chunk_id_length) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

ErrorOr<void> check_backup_path(std::string_view path) {
  auto unsafe = [&] { return fail(codes::unsafe_restore_path, fmt::format("unsafe backup path: {}", path)); };
  // A backslash is refused anywhere, even inside a name.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') return unsafe();
  bool first = true;
  std::size_t start = 0;
  // `<=` lets a path ending in "/" yield one last empty component; `start` then passes the size
  // and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto component = path.substr(start, end - start);
    // Whole components are compared, so "a..b" passes and "a/../b" does not.
    if (component == "..") return unsafe();
    // "./a" is refused, while "a/./b" passes.
    if (first && component == ".") return unsafe();
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return {};
}

namespace {

void count(bool stored, ChunkCounters& counters) {
  if (stored)
    ++counters.stored;
  else
    ++counters.reused;
}

}  // namespace

ErrorOr<void> store_sealed_chunk(ChunkSink& sink, const std::string& id, std::span<const std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> sealed, std::string_view sealed_digest,
                                 const ChunkIdSet* referenced, ChunkCounters& counters) {
  // Counted only after the sink succeeds; a failed chunk changes neither counter.
  count(TRY(sink.put_sealed_chunk(id, plaintext, sealed, sealed_digest, referenced)), counters);
  return {};
}

ErrorOr<void> store_chunk_with_id(ChunkSink& sink, const std::string& id, std::span<const std::uint8_t> plaintext,
                                  const ChunkIdSet* referenced, ChunkCounters& counters,
                                  std::optional<Bytes> sealed) {
  // Without sealed bytes the sink gets the plaintext alone and does the sealing.
  bool stored = sealed ? TRY(sink.put_presealed_chunk(id, plaintext, std::move(*sealed), referenced))
                       : TRY(sink.put_chunk(id, plaintext, referenced));
  count(stored, counters);
  return {};
}

ErrorOr<std::string> store_chunk(ChunkSink& sink, const BackupKey& key, std::span<const std::uint8_t> plaintext,
                                 const ChunkIdSet* referenced, ChunkCounters& counters) {
  auto id = chunk_id(key, plaintext);
  TRY(store_chunk_with_id(sink, id, plaintext, referenced, counters));
  return id;
}

}  // namespace corvane::encrypted_backup
