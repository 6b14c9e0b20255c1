#pragma once
// The size and modification time of every file of the snapshot a cloud
// backup last uploaded into one slot of one target, kept in
// `backup-stamps/<stamp name>.json` so that the next backup of that slot can
// take unchanged files as such without reading them.

#include "core/atomic_json.hpp"
#include "core/error.hpp"
#include "encrypted_backup/snapshot_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cloud_backup {

// The snapshot writer reads the same stamps, so one set of records serves both.
using encrypted_backup::Stamp;
using encrypted_backup::StampCache;
using encrypted_backup::StampMap;

struct StampCacheRecord {
  using Record = StampCache;
  static constexpr std::string_view display_name = "backup file stamps";
  static StampCache defaults() { return {}; }
  static ErrorOr<StampCache> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const StampCache& record);
};

// 16 hexadecimal digits: the first 8 bytes of sha256(project path, 0, plugin
// name, 0, slot as 4 bytes little-endian).
std::string stamp_name(std::string_view project_path, std::string_view plugin_name, std::uint32_t slot);

std::filesystem::path backup_stamps_folder(const std::filesystem::path& data_dir);
std::filesystem::path stamp_file_path(const std::filesystem::path& data_dir, std::string_view project_path,
                                      std::string_view plugin_name, std::uint32_t slot);

// None when the file does not exist; "failed to read {}: {}" or
// "failed to parse {}: {}".
ErrorOr<std::optional<StampCache>> read_stamp_cache_file(const std::filesystem::path& path);

// The file, else its ".bak", else an empty cache; under the file's lock.
ErrorOr<StampCache> load_backup_stamps(const std::filesystem::path& path);

// Replaces the file after a successful upload; a failure is only logged.
void save_backup_stamps(const std::filesystem::path& path, std::string_view manifest_fingerprint,
                        const StampMap& stamps);

// The recorded stamps, when they go with the slot's "current" object as it
// was just read.
std::optional<StampMap> trusted_stamps(const StampCache& cache, std::string_view current_fingerprint);

}  // namespace corvane::cloud_backup
