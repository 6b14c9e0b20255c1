#pragma once
// The passphrase-protected form of the backup key: the record of the managed
// key file, of exported key files and of the copy every cloud backup
// schedule keeps in settings.json. Reading checks only the JSON types; what
// the values must be is checked when the key is unlocked.

#include "core/error.hpp"
#include "core/strict_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Remarks for the user; the program keeps them but never fills them.
struct BackupHints {
  std::optional<std::string> archive_name;
  std::optional<std::string> local_location;
  std::optional<std::string> cloud_target;
  bool operator==(const BackupHints&) const = default;
};

struct BackupKeyFile {
  std::uint32_t version = 0;
  std::string backup_id;
  std::string kdf;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;           // base64
  std::string nonce;          // base64
  std::string encrypted_key;  // base64 of ciphertext and tag
  BackupHints hints;
  bool operator==(const BackupKeyFile&) const = default;
};

ErrorOr<BackupHints> deserialize_backup_hints(const json::Value& value);
ErrorOr<BackupKeyFile> deserialize_backup_key_file(const json::Value& value);

// Keys in their stored order; `hints` always present, holding only the
// texts that are set.
nlohmann::ordered_json serialize_backup_key_file(const BackupKeyFile& file);

// A whole key file: one object and nothing but blanks after it. The error is
// the reader's message with line and column.
ErrorOr<BackupKeyFile> parse_backup_key_file(std::string_view text);

// The stored form of a key file: two-space indent, no line break after the
// closing brace.
ErrorOr<std::string> backup_key_file_text(const BackupKeyFile& file);

}  // namespace corvane
