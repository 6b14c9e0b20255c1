/*
 * Converts stamp caches to and from JSON, derives one file per project, plugin and slot, and
 * guards when the stamps may be used. Loading and saving take the same per-file lock, whereas
 * read_stamp_cache_file takes none itself, which lets the save call it with the lock already held.
 * A loaded cache still has to pass trusted_stamps, which compares its fingerprint with the current
 * one before handing out the files.
 */
#include "cloud_backup/stamps.hpp"

#include "backup_key/backup_crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace corvane::cloud_backup {
namespace {

using json::Value;

ErrorOr<Stamp> read_stamp(const Value& value) {
  Stamp stamp;
  TRY(value.fields("struct Stamp", {
                                       json::field("size", true, stamp.size, json::read_u64),
                                       json::field("mtime_ns", true, stamp.mtime_ns, json::read_u64),
                                   }));
  return stamp;
}

ErrorOr<StampMap> read_stamp_map(const Value& value, std::string_view text) {
  // Without this check, a value of another kind could pass as a map with no files instead of
  // failing the parse.
  if (value.node().kind != json::Kind::Object) return fail(value.invalid_type("a map"));
  StampMap out;
  // One unreadable stamp fails the whole map, so a partial set of files is not returned.
  for (const auto& [path, member] : value.node().members) out[path] = TRY(read_stamp(Value(member, text)));
  return out;
}

}  // namespace

ErrorOr<StampCache> StampCacheRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [&](const Value& root) -> ErrorOr<StampCache> {
    StampCache cache;
    TRY(root.fields("struct StampCache",
                    {
                        json::field("manifest_fingerprint", true, cache.manifest_fingerprint, json::read_string),
                        {"files", true, [&](const Value& v) -> ErrorOr<void> {
                           cache.files = TRY(read_stamp_map(v, bytes));
                           return {};
                         }},
                    }));
    return cache;
  });
}

nlohmann::ordered_json StampCacheRecord::encode(const StampCache& record) {
  // Starts as an explicit object so that a cache without files is written as {}; a default value
  // would be written as null, which read_stamp_map rejects.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, stamp] : record.files) files[path] = {{"size", stamp.size}, {"mtime_ns", stamp.mtime_ns}};
  nlohmann::ordered_json out;
  out["manifest_fingerprint"] = record.manifest_fingerprint;
  out["files"] = std::move(files);
  return out;
}

std::string stamp_name(std::string_view project_path, std::string_view plugin_name, std::uint32_t slot) {
  std::string input = base::lossy_utf8(project_path);
  // The zero byte keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would hash
  // the same input.
  input.push_back('\0');
  input.append(plugin_name);
  input.push_back('\0');
  // Shifting yields the low byte first whatever the machine's byte order: slot 258 gives 2, 1, 0,
  // 0. Changing any part of this input changes the file names, so stamps already saved would no
  // longer be found.
  for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<char>((slot >> shift) & 0xFF));
  auto digest = sha256({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  return base::hex_encode(std::span(digest).first(8));
}

std::filesystem::path backup_stamps_folder(const std::filesystem::path& data_dir) { return data_dir / "backup-stamps"; }

std::filesystem::path stamp_file_path(const std::filesystem::path& data_dir, std::string_view project_path,
                                      std::string_view plugin_name, std::uint32_t slot) {
  return backup_stamps_folder(data_dir) / (stamp_name(project_path, plugin_name, slot) + ".json");
}

ErrorOr<std::optional<StampCache>> read_stamp_cache_file(const std::filesystem::path& path) {
  return read_json_file<StampCacheRecord>(path);
}

ErrorOr<StampCache> load_backup_stamps(const std::filesystem::path& path) {
  // The lock object is declared before the guard so that it outlives it; the guard unlocks first
  // on return.
  auto lock = json_file_lock(path);
  std::lock_guard guard(*lock);
  return TRY(load_json_with_backup<StampCacheRecord>(path)).record;
}

void save_backup_stamps(const std::filesystem::path& path, std::string_view manifest_fingerprint,
                        const StampMap& stamps) {
  StampCache cache{std::string(manifest_fingerprint), stamps};
  // Wrapping the steps in a lambda gathers their outcome in one place and releases the file lock
  // before the warning is logged.
  auto saved = [&]() -> ErrorOr<void> {
    auto lock = json_file_lock(path);
    std::lock_guard guard(*lock);
    // Only whether the file itself was good matters here: a bad one is set
    // aside rather than rotated into ".bak".
    bool current_valid = false;
    // The first test asks whether reading worked, the second whether a file was there; a missing
    // or unparsable file leaves the flag false.
    if (auto current = read_stamp_cache_file(path); current && *current) current_valid = true;
    return save_json_atomic<StampCacheRecord>(path, cache, current_valid);
  }();
  if (!saved) log::warn("corvane::cloud_backup", "failed to save the backup file stamps: {}", saved.error());
}

std::optional<StampMap> trusted_stamps(const StampCache& cache, std::string_view current_fingerprint) {
  // A default cache has an empty fingerprint, which would equal an empty current one, so emptiness
  // is refused separately. No value means the stamps do not apply; a match with no files still
  // returns an empty map.
  if (cache.manifest_fingerprint.empty() || cache.manifest_fingerprint != current_fingerprint) return std::nullopt;
  return cache.files;
}

}  // namespace corvane::cloud_backup
