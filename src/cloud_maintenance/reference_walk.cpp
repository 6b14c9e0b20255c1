#include "cloud_maintenance/reference_walk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "cloud_backup/retries.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "stored_data/cloud_tree.hpp"

namespace corvane::cloud_maintenance {
namespace {

constexpr std::uint32_t listing_page_size = 1000;

std::string path_text(const CloudPath& path) { return fmt::format("{}", fmt::join(path, "/")); }

// Every entry of the folder, "_meta" left out. Strict: the folder must
// exist and no page may answer an error, notFound included.
ErrorOr<std::vector<CloudEntry>> list_folder(const CloudLayout& layout, const CloudPath& path, ListingMode mode) {
  if (mode == ListingMode::Lenient) return list_folder_without_meta(layout, path);
  auto incomplete = [&](std::string_view why) {
    return fail("orphanScanIncomplete", fmt::format("{}: {}", path_text(path), why));
  };
  auto folder = TRY(resolve_cloud_folder(layout, path, false));
  if (!folder) return incomplete("the folder is missing");
  std::vector<CloudEntry> entries;
  std::optional<std::string> token;
  do {
    auto page = layout.store().list_children(*folder, token, listing_page_size);
    if (!page) {
      folder_cache_invalidate(layout, path);
      if (page.error().starts_with("notFound::")) return incomplete(page.error());
      return fail(page.error());
    }
    for (CloudEntry& entry : page->entries)
      if (entry.name != folder_meta_name) entries.push_back(std::move(entry));
    token = std::move(page->next_page_token);
  } while (token);
  return entries;
}

struct WalkContext {
  const CloudLayout& layout;
  const BackupKey& key;
  const ChunkIndex& index;
  std::mutex shards_mutex;
  std::map<std::string, CachedShard> shards;
  std::mutex lists_mutex;
  std::map<std::string, std::vector<std::string>> lists;
};

ErrorOr<Bytes> download_indexed(WalkContext& context, const std::string& id, std::string_view what) {
  auto found = context.index.objects.find(id);
  if (found == context.index.objects.end())
    return fail("missingBackupChunk", fmt::format("cloud backup is missing {} {}", what, id));
  return context.layout.store().get_file(found->second.handle);
}

template <typename T>
std::optional<T> cached(std::mutex& mutex, const std::map<std::string, T>& map, const std::string& key) {
  std::lock_guard guard(mutex);
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

ReferenceResult read_references(const ListedBackup& backup, WalkContext& context) {
  const std::string& key_id = context.layout.key_id();
  Bytes sealed = TRY(context.layout.store().get_file(backup.entry.handle));
  auto manifest = TRY(encrypted_backup::decode_backup_manifest(sealed, key_id, context.key));
  std::set<std::string> ids;
  if (manifest.shards.empty()) {
    for (const auto& file : manifest.files)
      for (const std::string& id : file.chunks) {
        if (!encrypted_backup::is_chunk_id_text(id)) return fail("invalidBackupManifest", "invalid chunk ID");
        ids.insert(id);
      }
    return std::vector<std::string>(ids.begin(), ids.end());
  }
  for (const auto& shard : manifest.shards) {
    ids.insert(shard.id);
    std::string shard_key = key_id + "/" + shard.id;
    auto entry = cached(context.shards_mutex, context.shards, shard_key);
    if (!entry) {
      Bytes bytes = TRY(download_indexed(context, shard.id, "manifest shard"));
      auto opened = TRY(encrypted_backup::open_manifest_shard(bytes, shard, key_id, context.key));
      entry = CachedShard{std::move(opened.chunks), std::move(opened.chunk_lists)};
      std::lock_guard guard(context.shards_mutex);
      context.shards[shard_key] = *entry;
    }
    ids.insert(entry->chunks.begin(), entry->chunks.end());
    for (const std::string& list_id : entry->lists) {
      std::string list_key = key_id + "/" + list_id;
      auto chunks = cached(context.lists_mutex, context.lists, list_key);
      if (!chunks) {
        Bytes bytes = TRY(download_indexed(context, list_id, "chunk list"));
        chunks = TRY(encrypted_backup::open_chunk_list(bytes, list_id, key_id, context.key));
        std::lock_guard guard(context.lists_mutex);
        context.lists[list_key] = *chunks;
      }
      ids.insert(chunks->begin(), chunks->end());
      ids.insert(list_id);
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::optional<std::string> modified_text(const CloudEntry& entry) {
  if (!entry.modified_ms || *entry.modified_ms < 0) return std::nullopt;
  return std::to_string(*entry.modified_ms);
}

template <typename T>
void prune_cached_objects(std::map<std::string, T>& map, const std::string& key_id,
                          const std::set<std::string>& referenced) {
  std::string prefix = key_id + "/";
  std::erase_if(map, [&](const auto& item) {
    return item.first.starts_with(prefix) && !referenced.contains(item.first.substr(prefix.size()));
  });
}

}  // namespace

std::string manifest_path_text(const ListedBackup& backup) {
  return join_cloud_path(backup.project_path, backup.object_name);
}

ErrorOr<std::vector<ListedBackup>> list_key_folder_backups(const CloudLayout& layout,
                                                           const std::optional<BackupKey>& key, ListingMode mode) {
  const std::string& key_id = layout.key_id();
  std::vector<ListedBackup> backups;
  for (const CloudEntry& device : TRY(list_folder(layout, devices_folder_path(key_id), mode))) {
    auto device_id = parse_device_id(device.name);
    if (!device.is_folder || !device_id) continue;
    CloudProps device_meta = TRY(read_folder_meta(layout, device));
    std::string device_name = device_meta.contains("name") ? device_meta.at("name") : std::string();
    CloudPath device_path = device_folder_path(key_id, *device_id);
    for (const CloudEntry& project : TRY(list_folder(layout, device_path, mode))) {
      auto project_id = parse_project_folder_id(project.name);
      if (!project.is_folder || !project_id) continue;
      std::string project_name = project_fallback_label(project_id->project_id);
      if (key) {
        if (auto meta = read_folder_meta(layout, project))
          if (auto decoded = decode_cloud_project_name(*key, *meta)) project_name = std::move(*decoded);
      }
      CloudPath project_path = cloud_path_push(device_path, project.name);
      for (const CloudEntry& object : TRY(list_folder(layout, project_path, mode))) {
        if (object.is_folder) continue;
        std::optional<std::uint64_t> generation;
        if (object.name != "current") {
          generation = parse_generation_name(object.name);
          if (!generation) continue;
        }
        backups.push_back(ListedBackup{object, generation, project_path, object.name, path_text(project_path),
                                       device_name, project_name, project_id->copy});
      }
    }
  }
  return backups;
}

std::vector<std::string> all_chunk_prefixes() {
  std::vector<std::string> prefixes;
  for (int i = 0; i < 256; ++i) prefixes.push_back(fmt::format("{:02x}", i));
  return prefixes;
}

ErrorOr<ChunkIndex> list_chunk_index(const CloudLayout& layout, const ProgressSink& sink, std::string_view phase,
                                     ListingMode mode) {
  CloudPath area = chunks_folder_path(layout.key_id());
  ChunkIndex index;
  if (!TRY(resolve_cloud_folder(layout, area, false))) return index;
  std::set<std::string> folders;
  for (const CloudEntry& entry : TRY(list_folder(layout, area, mode)))
    if (entry.is_folder) folders.insert(entry.name);
  std::uint64_t position = 0;
  for (const std::string& prefix : all_chunk_prefixes()) {
    make_progress_record(sink, phase, "chunks-list", 256, position++);
    if (!folders.contains(prefix)) continue;
    std::map<std::string, std::vector<CloudEntry>> listed;
    for (CloudEntry& entry : TRY(list_folder(layout, cloud_path_push(area, prefix), mode))) {
      if (entry.is_folder) continue;
      auto entry_prefix = chunk_shard_prefix(entry.name);
      if (!entry_prefix || *entry_prefix != prefix) continue;
      listed[entry.name].push_back(std::move(entry));
    }
    for (auto& [name, entries] : listed) {
      rank_chunk_copies(entries);
      index.objects[name] = entries.front();
      if (entries.size() > 1) index.copies[name] = std::move(entries);
    }
  }
  return index;
}

WalkResult walk_manifest_references(const CloudLayout& layout, const BackupKey& key,
                                    const std::vector<ListedBackup>& backups, const ChunkIndex& index, RefCache& cache,
                                    const ProgressSink& sink, std::string_view phase, CacheUse use) {
  WalkResult walk;
  std::vector<ListedBackup> queued;
  for (const ListedBackup& backup : backups) {
    std::string path = manifest_path_text(backup);
    auto time = modified_text(backup.entry);
    auto entry = cache.manifests.find(path);
    if (use == CacheUse::Serve && time && entry != cache.manifests.end() && entry->second.modified_time == *time)
      walk.results.insert_or_assign(path, entry->second.chunks);
    else
      queued.push_back(backup);
  }
  const std::uint64_t served = backups.size() - queued.size();
  const std::uint64_t total = backups.size();
  make_progress_record(sink, phase, "manifests", total, served);

  WalkContext context{layout, key, index, {}, {}, {}, {}};
  if (use == CacheUse::Serve) {
    context.shards = cache.shards;
    context.lists = cache.lists;
  }
  if (!queued.empty()) {
    std::uint64_t received = 0;
    auto work = [](const ListedBackup& backup, WalkContext& shared, std::atomic<bool>&) -> ErrorOr<ReferenceResult> {
      return read_references(backup, shared);
    };
    auto results = cloud_backup::run_on_scoped_workers(queued, work, context, [&](std::size_t, const ReferenceResult&) {
      make_progress_record(sink, phase, "manifests", total, served + ++received);
    });
    for (std::size_t i = 0; i < queued.size(); ++i) {
      std::string path = manifest_path_text(queued[i]);
      // The pool answers an error only when a worker could not run at all.
      ReferenceResult result = results ? std::move((*results)[i]) : ReferenceResult(std::unexpected(results.error()));
      if (result)
        if (auto time = modified_text(queued[i].entry)) cache.manifests[path] = CachedRefs{*time, *result};
      walk.results.insert_or_assign(path, std::move(result));
    }
  }

  for (auto& [shard_key, shard] : context.shards) cache.shards.insert_or_assign(shard_key, std::move(shard));
  for (auto& [list_key, chunks] : context.lists) cache.lists.insert_or_assign(list_key, std::move(chunks));
  for (const auto& [path, result] : walk.results)
    if (result) walk.referenced.insert(result->begin(), result->end());
  prune_cached_objects(cache.shards, layout.key_id(), walk.referenced);
  prune_cached_objects(cache.lists, layout.key_id(), walk.referenced);
  std::string folder_prefix = path_text(key_folder_path(layout.key_id())) + "/";
  std::erase_if(cache.manifests, [&](const auto& item) {
    return item.first.starts_with(folder_prefix) && !walk.results.contains(item.first);
  });
  return walk;
}

}  // namespace corvane::cloud_maintenance
