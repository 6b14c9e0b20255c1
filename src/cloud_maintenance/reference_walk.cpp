#include "cloud_maintenance/reference_walk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "cloud_backup/retries.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/restore.hpp"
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
    return fail(codes::orphan_scan_incomplete, fmt::format("{}: {}", path_text(path), why));
  };
  auto folder = TRY(resolve_cloud_folder(layout, path, false));
  if (!folder) return incomplete("the folder is missing");
  std::vector<CloudEntry> entries;
  std::optional<std::string> token;
  do {
    auto page = layout.store().list_children(*folder, token, listing_page_size);
    if (!page) {
      folder_cache_invalidate(layout, path);
      if (has_code(page.error(), codes::not_found)) return incomplete(page.error().text());
      return fail(page.error());
    }
    for (CloudEntry& entry : page->entries)
      if (entry.name != folder_meta_name) entries.push_back(std::move(entry));
    token = std::move(page->next_page_token);
  } while (token);
  return entries;
}

// The chunk area listed afresh for these objects: the cached folder handles
// may predate a prefix folder that another device made meanwhile.
ErrorOr<ChunkLocations> look_up_again(const CloudLayout& layout, std::span<const std::string> ids) {
  folder_cache_invalidate(layout, chunks_folder_path(layout.key_id()));
  return group_chunks_by_prefix(layout, ids, cloud_backup::max_scoped_workers);
}

void add_to_index(ChunkIndex& index, const std::string& id, std::vector<CloudEntry> copies) {
  if (copies.empty() || index.objects.contains(id)) return;
  index.objects[id] = copies.front();
  if (copies.size() > 1) index.copies[id] = std::move(copies);
}

struct WalkContext {
  const CloudLayout& layout;
  const BackupKey& key;
  const ChunkIndex& index;
  std::mutex shards_mutex;
  std::map<std::string, CachedShard> shards;
  std::mutex lists_mutex;
  std::map<std::string, std::vector<std::string>> lists;
  // Shards and chunk lists absent from the index, looked up once the
  // manifest naming them was read (see `download_indexed`).
  std::mutex late_mutex;
  ChunkIndex late;
};

// A shard or chunk list missing from an index listed before its manifest
// was read may belong to a backup that another device finished since; only a
// lookup made after the read can tell it missing.
ErrorOr<Bytes> download_indexed(WalkContext& context, const std::string& id, std::string_view what) {
  auto found = context.index.objects.find(id);
  std::optional<std::string> handle;
  if (found != context.index.objects.end()) handle = found->second.handle;
  if (!handle) {
    std::lock_guard guard(context.late_mutex);
    if (!context.late.objects.contains(id)) {
      std::vector<std::string> ids{id};
      ChunkLocations located = TRY(look_up_again(context.layout, ids));
      if (auto copies = located.find(id); copies != located.end())
        add_to_index(context.late, id, std::move(copies->second));
    }
    if (auto late = context.late.objects.find(id); late != context.late.objects.end()) handle = late->second.handle;
  }
  if (!handle) return fail(codes::missing_backup_chunk, fmt::format("cloud backup is missing {} {}", what, id));
  return context.layout.store().get_file(*handle);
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
  auto decoded = encrypted_backup::decode_backup_manifest(sealed, key_id, context.key);
  if (!decoded && backup.name_opens && has_code(decoded.error(), codes::wrong_backup_key))
    return encrypted_backup::damaged_manifest_error();
  auto manifest = TRY(std::move(decoded));
  std::set<std::string> ids;
  if (manifest.shards.empty()) {
    for (const auto& file : manifest.files)
      for (const std::string& id : file.chunks) {
        if (!encrypted_backup::is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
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

// Whether the key folder's chunk area holds no file at all.
ErrorOr<bool> holds_no_chunk(const CloudLayout& layout) {
  CloudPath area = chunks_folder_path(layout.key_id());
  if (!TRY(resolve_cloud_folder(layout, area, false))) return true;
  for (const CloudEntry& entry : TRY(list_folder(layout, area, ListingMode::Strict))) {
    if (!entry.is_folder) return false;
    auto held = TRY(list_folder(layout, cloud_path_push(area, entry.name), ListingMode::Strict));
    if (std::any_of(held.begin(), held.end(), [](const CloudEntry& object) { return !object.is_folder; })) return false;
  }
  return true;
}

}  // namespace

std::string manifest_path_text(const ListedBackup& backup) {
  return join_cloud_path(backup.project_path, backup.object_name);
}

ErrorOr<std::vector<ListedBackup>> list_key_folder_backups(const CloudLayout& layout,
                                                           const std::optional<BackupKey>& key, ListingMode mode) {
  const std::string& key_id = layout.key_id();
  std::vector<ListedBackup> backups;
  // Until a key folder's first backup there is no devices folder, and no
  // chunk either: nothing to reference, nothing to be an orphan. With chunks
  // stored, a missing devices folder may be a listing failing for a moment,
  // which leaves the listing incomplete.
  if (mode == ListingMode::Strict && !TRY(resolve_cloud_folder(layout, devices_folder_path(key_id), false)) &&
      TRY(holds_no_chunk(layout)))
    return backups;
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
      bool name_opens = false;
      if (key) {
        if (auto meta = read_folder_meta(layout, project))
          if (auto decoded = decode_cloud_project_name(*key, *meta)) {
            project_name = std::move(*decoded);
            name_opens = true;
          }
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
                                       device_name, project_name, project_id->copy, name_opens});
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

namespace {

// Reads the manifests on the pool, one progress record per result after
// the first `done` of `total`.
std::map<std::string, ReferenceResult> read_manifests(WalkContext& context, const std::vector<ListedBackup>& queued,
                                                      const ProgressSink& sink, std::string_view phase,
                                                      std::uint64_t total, std::uint64_t done) {
  std::map<std::string, ReferenceResult> read;
  if (queued.empty()) return read;
  auto work = [](const ListedBackup& backup, WalkContext& shared, std::atomic<bool>&) -> ErrorOr<ReferenceResult> {
    return read_references(backup, shared);
  };
  auto results = cloud_backup::run_on_scoped_workers(queued, work, context, [&](std::size_t, const ReferenceResult&) {
    make_progress_record(sink, phase, "manifests", total, ++done);
  });
  for (std::size_t i = 0; i < queued.size(); ++i) {
    // The pool answers an error only when a worker could not run at all.
    ReferenceResult result = results ? std::move((*results)[i]) : ReferenceResult(std::unexpected(results.error()));
    read.insert_or_assign(manifest_path_text(queued[i]), std::move(result));
  }
  return read;
}

// The walk's first pass: cached manifests served, the others read.
WalkResult start_walk(WalkContext& context, const std::vector<ListedBackup>& backups, RefCache& cache,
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
  make_progress_record(sink, phase, "manifests", backups.size(), served);
  if (use == CacheUse::Serve) {
    context.shards = cache.shards;
    context.lists = cache.lists;
  }
  for (auto& [path, result] : read_manifests(context, queued, sink, phase, backups.size(), served))
    walk.results.insert_or_assign(path, std::move(result));
  return walk;
}

// The cache learns what was read and forgets what this key folder no longer
// holds; the referenced set is the union of the final lists.
void finish_walk(WalkContext& context, const std::vector<ListedBackup>& backups, WalkResult& walk, RefCache& cache) {
  const CloudLayout& layout = context.layout;
  for (const ListedBackup& backup : backups) {
    const ReferenceResult& result = walk.results.at(manifest_path_text(backup));
    if (auto time = modified_text(backup.entry); result && time)
      cache.manifests[manifest_path_text(backup)] = CachedRefs{*time, *result};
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
}

bool same_object(const CloudEntry& a, const CloudEntry& b) {
  return a.handle == b.handle && a.modified_ms == b.modified_ms;
}

// The backups of `now` that are new or were rewritten since `before`
// listed them, and whether any of `before` went.
std::pair<std::vector<ListedBackup>, bool> changes_between(const std::vector<ListedBackup>& before,
                                                           const std::vector<ListedBackup>& now) {
  std::map<std::string, const CloudEntry*> earlier;
  for (const ListedBackup& backup : before) earlier[manifest_path_text(backup)] = &backup.entry;
  std::vector<ListedBackup> changed;
  std::size_t kept = 0;
  for (const ListedBackup& backup : now) {
    auto found = earlier.find(manifest_path_text(backup));
    if (found == earlier.end() || !same_object(*found->second, backup.entry)) changed.push_back(backup);
    if (found != earlier.end()) ++kept;
  }
  return {std::move(changed), kept < earlier.size()};
}

}  // namespace

WalkResult walk_manifest_references(const CloudLayout& layout, const BackupKey& key,
                                    const std::vector<ListedBackup>& backups, const ChunkIndex& index, RefCache& cache,
                                    const ProgressSink& sink, std::string_view phase, CacheUse use) {
  WalkContext context{layout, key, index, {}, {}, {}, {}, {}, {}};
  WalkResult walk = start_walk(context, backups, cache, sink, phase, use);
  finish_walk(context, backups, walk, cache);
  return walk;
}

ErrorOr<KeyFolderWalk> walk_key_folder(const CloudLayout& layout, const BackupKey& key, RefCache& cache,
                                       const ProgressSink& sink, std::string_view phase, ListingMode mode) {
  KeyFolderWalk out;
  out.backups = TRY(list_key_folder_backups(layout, key, mode));
  out.index = TRY(list_chunk_index(layout, sink, phase, mode));
  WalkContext context{layout, key, out.index, {}, {}, {}, {}, {}, {}};
  out.walk = start_walk(context, out.backups, cache, sink, phase, CacheUse::Bypass);
  // Another device's backup may have replaced a "current", kept a new
  // generation or pruned an old one since the listing: what a listing made
  // after the reads shows new or rewritten is read again, and what it no
  // longer shows was no backup by the time it was read. A store that keeps
  // no modified times hides a rewrite in place; what it read then stands.
  for (std::size_t round = 0; round < max_settle_rounds; ++round) {
    auto relisted = TRY(list_key_folder_backups(layout, key, mode));
    auto [changed, any_gone] = changes_between(out.backups, relisted);
    if (changed.empty() && !any_gone) break;
    std::map<std::string, ReferenceResult> results;
    for (const ListedBackup& backup : relisted) {
      std::string path = manifest_path_text(backup);
      if (auto found = out.walk.results.find(path); found != out.walk.results.end())
        results.insert_or_assign(path, std::move(found->second));
    }
    for (auto& [path, result] : read_manifests(context, changed, nullptr, phase, 0, 0))
      results.insert_or_assign(path, std::move(result));
    out.walk.results = std::move(results);
    out.backups = std::move(relisted);
  }
  for (auto& [id, entry] : context.late.objects) {
    auto copies = context.late.copies.find(id);
    add_to_index(out.index, id,
                 copies != context.late.copies.end() ? std::move(copies->second) : std::vector<CloudEntry>{entry});
  }
  finish_walk(context, out.backups, out.walk, cache);
  // A referenced object absent from the index may have been stored after the
  // index was listed, by a backup whose manifest was read later: only a
  // listing made after every read may call it missing.
  std::vector<std::string> unlisted;
  for (const std::string& id : out.walk.referenced)
    if (!out.index.objects.contains(id)) unlisted.push_back(id);
  if (!unlisted.empty())
    for (auto& [id, copies] : TRY(look_up_again(layout, unlisted))) add_to_index(out.index, id, std::move(copies));
  return out;
}

}  // namespace corvane::cloud_maintenance
