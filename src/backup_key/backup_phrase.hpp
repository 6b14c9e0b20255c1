#pragma once
// The recovery phrase: the backup key and its backup ID as 36 words of the
// BIP-39 English list (384 bits of content and a 12-bit SHA-256 checksum,
// 11 bits a word), so that a user who lost the key file and its passphrase
// can rebuild the same key under a new passphrase. The phrase is never
// stored.

#include "backup_key/backup_crypto.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::size_t backup_phrase_word_count = 36;

// The 2048 words in list order; a word's position is its 11-bit value.
std::span<const std::string_view, 2048> backup_phrase_words();

// Content: the 32-byte key followed by the 16 ID bytes.
using PhraseContent = std::array<std::uint8_t, 48>;

// The list values of the words at positions [first, last) of the phrase of
// this content and its SHA-256 digest.
std::vector<std::uint16_t> phrase_word_indices(const PhraseContent& content, const Sha256Digest& digest,
                                               std::size_t first, std::size_t last);

// The words of a typed phrase: every character but an ASCII letter
// separates, empty pieces are dropped, letters are lower-cased.
std::vector<std::string> split_phrase_words(std::string_view text);

// 36 lower-case words joined by single spaces.
std::string backup_phrase_text(const BackupKey& key, std::span<const std::uint8_t, 16> id_bytes);

struct PhraseKey {
  BackupKey key;
  std::string backup_id;  // 32 lower-case hex digits
};

// "invalidBackupPhrase::…" for a wrong count, an unknown word or a checksum
// that does not match.
ErrorOr<PhraseKey> decode_backup_phrase(std::string_view phrase);

// The phrase of the managed key (read_backup_key_file rules for the
// passphrase).
ErrorOr<std::string> managed_backup_key_phrase(Keychain& keychain, const std::filesystem::path& data_dir,
                                               std::string_view passphrase);

// Rebuilds the key from its phrase as a new managed key file under the
// passphrase; answers the backup ID.
ErrorOr<std::string> import_managed_backup_key_from_phrase(Keychain& keychain, const std::filesystem::path& data_dir,
                                                           std::string_view phrase, std::string_view passphrase);

}  // namespace corvane
