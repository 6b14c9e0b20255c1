/*
 * Opens sealed backup chunks and accepts one only after three checks in a fixed order: its size,
 * its authentication under the key, and the ID recomputed from its plaintext. The variants differ
 * in where the plaintext goes: a new buffer, one the caller reuses, or the sealed bytes
 * themselves. Fetching checks the ID's form, reads through the given source and ends in the same
 * checks.
 */
#include "encrypted_backup/chunk_verify.hpp"

#include "encrypted_backup/chunk_store.hpp"

namespace corvane::encrypted_backup {

ErrorOr<void> verify_chunk(std::span<const std::uint8_t> sealed, const BackupKey& key, const std::string& id,
                           Bytes& plaintext) {
  if (sealed.size() < min_sealed_chunk || sealed.size() > max_sealed_chunk)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} has an invalid size", id));
  if (!open_sealed(sealed, key, plaintext))
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} failed authentication", id));
  // Authentication proves only that the chunk was sealed under this key. Another chunk of the same
  // backup, served under the wrong ID, opens well and is caught here.
  if (chunk_id(key, plaintext) != id)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} does not match its ID", id));
  return {};
}

ErrorOr<std::span<const std::uint8_t>> verify_chunk_in_place(std::span<std::uint8_t> sealed, const BackupKey& key,
                                                             const std::string& id) {
  if (sealed.size() < min_sealed_chunk || sealed.size() > max_sealed_chunk)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} has an invalid size", id));
  // The output begins right behind the nonce, so the ciphertext is overwritten; the caller cannot
  // open this buffer a second time.
  auto opened = open_sealed_into(sealed, key, sealed.subspan(sealed_nonce_size));
  if (!opened) return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} failed authentication", id));
  auto plaintext = std::span<const std::uint8_t>(sealed).subspan(sealed_nonce_size, *opened);
  if (chunk_id(key, plaintext) != id)
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} does not match its ID", id));
  return plaintext;
}

ErrorOr<Bytes> verify_chunk(std::span<const std::uint8_t> sealed, const BackupKey& key, const std::string& id) {
  Bytes plaintext;
  TRY(verify_chunk(sealed, key, id, plaintext));
  return plaintext;
}

ErrorOr<Bytes> fetch_chunk(const ChunkSource& source, const std::string& id, const BackupKey& key) {
  if (!is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
  auto sealed = TRY(source(id));
  return verify_chunk(sealed, key, id);
}

}  // namespace corvane::encrypted_backup
