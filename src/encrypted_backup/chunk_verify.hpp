#pragma once
// What a reader does with a chunk it got from somewhere: it opens it under
// the key and checks that it really is the chunk its ID names.

#include "backup_key/backup_crypto.hpp"
#include "core/error.hpp"

#include <functional>
#include <span>
#include <string>

namespace corvane::encrypted_backup {

// Reads the sealed object of one chunk ID.
using ChunkSource = std::function<ErrorOr<Bytes>(const std::string& id)>;

ErrorOr<Bytes> verify_chunk(std::span<const std::uint8_t> sealed, const BackupKey& key, const std::string& id);
// The same into a buffer the caller keeps across chunks.
ErrorOr<void> verify_chunk(std::span<const std::uint8_t> sealed, const BackupKey& key, const std::string& id,
                           Bytes& plaintext);

// The same opened where it lies: the plaintext's span of `sealed`, from its
// 12th byte on. A buffer of sealed chunks then is the only buffer needed.
ErrorOr<std::span<const std::uint8_t>> verify_chunk_in_place(std::span<std::uint8_t> sealed, const BackupKey& key,
                                                             const std::string& id);

// Refuses a malformed ID before reading anything.
ErrorOr<Bytes> fetch_chunk(const ChunkSource& source, const std::string& id, const BackupKey& key);

}  // namespace corvane::encrypted_backup
