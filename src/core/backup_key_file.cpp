/*
 * Converts a backup key record to JSON text and back. Reading goes from parse_backup_key_file
 * through json::read_record into the two deserializers, the one for hints being called as a field
 * reader of the other. Writing goes from backup_key_file_text through serialize_backup_key_file
 * into the shared pretty writer. The key names stand once in the reading tables and once in the
 * serializer, so a renamed or added key has to change in both.
 */
#include "core/backup_key_file.hpp"

namespace corvane {

using json::field;
using json::read_optional_string;
using json::read_string;
using json::read_u32;
using json::Value;

// Each field reader writes straight into the local record. TRY leaves before the return when one
// of them fails, so a caller gets the filled record or the error, not a half-read one.
ErrorOr<BackupHints> deserialize_backup_hints(const Value& value) {
  BackupHints hints;
  TRY(value.fields("struct BackupHints", {
                                             field("archive_name", false, hints.archive_name, read_optional_string),
                                             field("local_location", false, hints.local_location, read_optional_string),
                                             field("cloud_target", false, hints.cloud_target, read_optional_string),
                                         }));
  return hints;
}

ErrorOr<BackupKeyFile> deserialize_backup_key_file(const Value& value) {
  BackupKeyFile key;
  TRY(value.fields("struct BackupKeyFile", {
                                               field("version", true, key.version, read_u32),
                                               field("backup_id", true, key.backup_id, read_string),
                                               field("kdf", true, key.kdf, read_string),
                                               field("memory_kib", true, key.memory_kib, read_u32),
                                               field("iterations", true, key.iterations, read_u32),
                                               field("parallelism", true, key.parallelism, read_u32),
                                               field("salt", true, key.salt, read_string),
                                               field("nonce", true, key.nonce, read_string),
                                               field("encrypted_key", true, key.encrypted_key, read_string),
                                               field("hints", false, key.hints, deserialize_backup_hints),
                                           }));
  return key;
}

// An ordered_json object keeps the order of insertion, so the sequence of assignments below is the
// order of keys in the file. A plain nlohmann::json would sort them by name.
nlohmann::ordered_json serialize_backup_key_file(const BackupKeyFile& key) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = key.version;
  out["backup_id"] = key.backup_id;
  out["kdf"] = key.kdf;
  out["memory_kib"] = key.memory_kib;
  out["iterations"] = key.iterations;
  out["parallelism"] = key.parallelism;
  out["salt"] = key.salt;
  out["nonce"] = key.nonce;
  out["encrypted_key"] = key.encrypted_key;
  nlohmann::ordered_json hints = nlohmann::ordered_json::object();
  // An unset text is left out instead of being written as null. With just cloud_target set, hints
  // holds that one key; with none set it is an empty object.
  if (key.hints.archive_name) hints["archive_name"] = *key.hints.archive_name;
  if (key.hints.local_location) hints["local_location"] = *key.hints.local_location;
  if (key.hints.cloud_target) hints["cloud_target"] = *key.hints.cloud_target;
  out["hints"] = std::move(hints);
  return out;
}

ErrorOr<BackupKeyFile> parse_backup_key_file(std::string_view text) {
  return json::read_record(text, [](const Value& root) { return deserialize_backup_key_file(root); });
}

ErrorOr<std::string> backup_key_file_text(const BackupKeyFile& file) {
  // TRY returns on a failed encoding, so the pop_back below runs on finished text, where a last
  // character exists to be removed.
  auto text = TRY(json::write_pretty(serialize_backup_key_file(file)));
  // The shared writer ends every file with a line break; a key file has none.
  text.pop_back();
  return text;
}

}  // namespace corvane
