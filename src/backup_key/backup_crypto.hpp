#pragma once
// The cryptography of the encrypted backups: the one sealed-blob format of
// the whole program (AES-256-GCM, fresh nonce in front, tag behind), the
// Argon2id protection of the backup key under a passphrase, and the digests
// the backups name their pieces with. Pure functions apart from the random
// source; safe on any thread.

#include "core/backup_key_file.hpp"
#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using BackupKey = std::array<std::uint8_t, 32>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t sealed_nonce_size = 12;
inline constexpr std::size_t sealed_tag_size = 16;
inline constexpr std::size_t sealed_overhead = sealed_nonce_size + sealed_tag_size;

// The parameters of every key file this program writes.
inline constexpr std::uint32_t created_memory_kib = 19456;
inline constexpr std::uint32_t created_iterations = 2;
inline constexpr std::uint32_t created_parallelism = 1;

// From the operating system's random source.
ErrorOr<void> fill_random(std::span<std::uint8_t> out);

// nonce ‖ ciphertext ‖ tag, 28 bytes longer than the plaintext.
ErrorOr<Bytes> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key);

// The plaintext, only when the tag verifies. The two failures carry no code:
// "encrypted data is corrupted (too short)" and "decryption failed (wrong key
// or corrupted data)".
ErrorOr<Bytes> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key);

// The same two, writing into a caller's buffer, resized to fit and empty after
// a failure. A buffer kept across many chunks costs no allocation and no zero
// fill per chunk, which at large chunks is a tenth of the cipher's own time.
// The buffer must not hold the input.
ErrorOr<void> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key, Bytes& sealed);
ErrorOr<void> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key, Bytes& plaintext);
// The same into the first bytes of `out`, which must hold the plaintext's
// length: their count. A failure leaves those bytes cleared. `out` may start
// where the ciphertext does (12 bytes into `sealed`): opened in place.
ErrorOr<std::size_t> open_sealed_into(std::span<const std::uint8_t> sealed, const BackupKey& key,
                                      std::span<std::uint8_t> out);

// The key encryption key; the passphrase is taken as its bytes, unchanged.
ErrorOr<BackupKey> derive_key_argon2id(std::string_view passphrase, std::span<const std::uint8_t, 16> salt,
                                       std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism);

// A new key file for the key, with a fresh salt and the creation parameters.
// The backup ID is taken as given.
ErrorOr<BackupKeyFile> wrap_backup_key(const std::string& backup_id, const BackupKey& key, std::string_view passphrase,
                                       const BackupHints& hints);

// Checks the record in a fixed order and decrypts its key; a wrong
// passphrase and a damaged sealed key give the same "wrongPassphrase::…".
ErrorOr<BackupKey> unlock_backup_key_file(const BackupKeyFile& file, std::string_view passphrase);

// 32 ASCII hexadecimal digits of either case, else
// "invalidBackupKeyFile::invalid backup ID".
ErrorOr<void> check_backup_id(std::string_view id);

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Two hexadecimal digits of either case per byte; none for anything else.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace corvane
