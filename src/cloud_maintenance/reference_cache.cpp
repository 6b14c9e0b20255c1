/*
 * Converts the manifest reference cache between its JSON file and the in-memory maps, and saves it
 * under the file's lock. RefCacheRecord supplies parse and encode to the shared JSON file
 * functions, which the load and save functions here call. Parsing is strict and builds a whole
 * RefCache or returns an error, so a half-read cache never reaches a caller. Saving reads the file
 * first, because whether the current file was valid has to be passed on to the write.
 */
#include "cloud_maintenance/reference_cache.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "plugin/backup_target.hpp"

namespace corvane::cloud_maintenance {
namespace {

using json::Value;

ErrorOr<std::vector<std::string>> read_texts(const Value& value) { return value.list(json::read_string); }

// Reads an object whose keys are free text, with `read` applied to each member; the first error
// drops the whole map.
template <typename T, typename Read>
ErrorOr<std::map<std::string, T>> read_map(const Value& value, std::string_view text, Read read) {
  if (value.node().kind != json::Kind::Object) return fail(value.invalid_type("a map"));
  std::map<std::string, T> out;
  for (const auto& [key, member] : value.node().members) {
    Value item(member, text);
    // Checked before the value is read, so a repeated key is an error even when both values are
    // equal, rather than the later one silently winning.
    if (out.contains(key)) return fail(item.error(fmt::format("duplicate entry `{}`", key)));
    out[key] = TRY(read(item));
  }
  return out;
}

ErrorOr<CachedRefs> read_cached_refs(const Value& value) {
  CachedRefs refs;
  TRY(plugin::read_wire_record(value, "struct CachedRefs",
                               {json::field("modified_time", true, refs.modified_time, json::read_string),
                                json::field("chunks", true, refs.chunks, read_texts)}));
  return refs;
}

ErrorOr<CachedShard> read_cached_shard(const Value& value) {
  CachedShard shard;
  TRY(plugin::read_wire_record(
      value, "struct CachedShard",
      {json::field("chunks", true, shard.chunks, read_texts), json::field("lists", true, shard.lists, read_texts)}));
  return shard;
}

nlohmann::ordered_json texts_json(const std::vector<std::string>& texts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace

ErrorOr<RefCache> RefCacheRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [&](const Value& root) -> ErrorOr<RefCache> {
    RefCache cache;
    // Makes the field reader for one map, taking the element type from the target. The target is
    // captured by reference, so the cache must live until the record is read, and it is assigned
    // only after its whole map was read.
    auto member = [&](std::string_view name, bool required, auto& target, auto read) {
      using T = typename std::decay_t<decltype(target)>::mapped_type;
      return json::Field{name, required, [&target, read, bytes](const Value& v) -> ErrorOr<void> {
                           target = TRY(read_map<T>(v, bytes, read));
                           return {};
                         }};
    };
    // Only "manifests" is required: {"manifests":{}} parses to an empty cache, and absent "shards"
    // or "lists" leave those maps empty.
    TRY(plugin::read_wire_record(
        root, "struct RefCache",
        {member("manifests", true, cache.manifests, read_cached_refs),
         member("shards", false, cache.shards, read_cached_shard), member("lists", false, cache.lists, read_texts)}));
    return cache;
  });
}

// All three members are written even when empty. The maps iterate in key order and ordered_json
// keeps insertion order, so equal caches encode to the same text.
nlohmann::ordered_json RefCacheRecord::encode(const RefCache& record) {
  nlohmann::ordered_json manifests = nlohmann::ordered_json::object();
  for (const auto& [path, refs] : record.manifests)
    manifests[path] = {{"modified_time", refs.modified_time}, {"chunks", texts_json(refs.chunks)}};
  nlohmann::ordered_json shards = nlohmann::ordered_json::object();
  for (const auto& [key, shard] : record.shards)
    shards[key] = {{"chunks", texts_json(shard.chunks)}, {"lists", texts_json(shard.lists)}};
  nlohmann::ordered_json lists = nlohmann::ordered_json::object();
  for (const auto& [key, chunks] : record.lists) lists[key] = texts_json(chunks);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["manifests"] = std::move(manifests);
  out["shards"] = std::move(shards);
  out["lists"] = std::move(lists);
  return out;
}

ErrorOr<std::pair<RefCache, bool>> read_manifest_ref_cache(const std::filesystem::path& path) {
  auto loaded = TRY(load_json_with_backup<RefCacheRecord>(path));
  return std::pair{std::move(loaded.record), loaded.current_valid};
}

RefCache load_manifest_ref_cache(const std::filesystem::path& path) {
  return load_json_or_default<RefCacheRecord>(path);
}

ErrorOr<void> save_manifest_ref_cache(const std::filesystem::path& path, const RefCache& cache, bool file_was_read) {
  return save_json_atomic<RefCacheRecord>(path, cache, file_was_read);
}

void store_manifest_ref_cache(const std::filesystem::path& path, const RefCache& cache) {
  // The lock spans both the read and the write, so no other holder of it can change the file in
  // between, and it is released before a failure is logged.
  auto saved = [&]() -> ErrorOr<void> {
    auto lock = json_file_lock(path);
    std::lock_guard guard(*lock);
    // Only the flag is used: what the file held is not merged, so entries missing from `cache` are
    // gone after the save. A failed read returns here, before anything is written.
    auto [discarded, file_was_read] = TRY(read_manifest_ref_cache(path));
    return save_manifest_ref_cache(path, cache, file_was_read);
  }();
  if (!saved)
    log::warn(cloud_commands_log_target, "failed to save the cloud manifest reference cache: {}", saved.error());
}

}  // namespace corvane::cloud_maintenance
