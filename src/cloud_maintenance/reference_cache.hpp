#pragma once
// The manifest reference cache, `cloud-manifest-refs.json`: per manifest
// object the identifiers it references as read at a recorded modification
// time, and the contents of shards and chunk lists read once. One file
// serves every key folder and every backup target.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/atomic_json.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct CachedRefs {
  std::string modified_time;  // decimal milliseconds as listed
  std::vector<std::string> chunks;
  bool operator==(const CachedRefs&) const = default;
};

struct CachedShard {
  std::vector<std::string> chunks;
  std::vector<std::string> lists;
  bool operator==(const CachedShard&) const = default;
};

struct RefCache {
  std::map<std::string, CachedRefs> manifests;            // by manifest path text
  std::map<std::string, CachedShard> shards;              // by "<key id>/<shard id>"
  std::map<std::string, std::vector<std::string>> lists;  // by "<key id>/<chunk-list id>"
  bool operator==(const RefCache&) const = default;
};

struct RefCacheRecord {
  using Record = RefCache;
  static constexpr std::string_view display_name = "cloud manifest reference cache";
  static RefCache defaults() { return {}; }
  static ErrorOr<RefCache> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const RefCache& record);
};

inline constexpr std::string_view ref_cache_file_name = "cloud-manifest-refs.json";
inline constexpr std::string_view cloud_commands_log_target = "corvane::commands::cloud";

// The cache and whether the file itself (not its ".bak") was read. The
// caller holds the file's lock.
ErrorOr<std::pair<RefCache, bool>> read_manifest_ref_cache(const std::filesystem::path& path);
// Under the file's lock; an unreadable file and ".bak" are logged and give
// an empty cache.
RefCache load_manifest_ref_cache(const std::filesystem::path& path);
// The caller holds the file's lock.
ErrorOr<void> save_manifest_ref_cache(const std::filesystem::path& path, const RefCache& cache, bool file_was_read);
// The save every maintenance command ends with: under the lock, read again
// (so that an unreadable file without a readable ".bak" is never
// overwritten), then replace with the in-memory cache. A failure is logged.
void store_manifest_ref_cache(const std::filesystem::path& path, const RefCache& cache);

}  // namespace corvane::cloud_maintenance
