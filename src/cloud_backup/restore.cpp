/*
 * Restores an encrypted cloud backup into a local folder and, at the outermost call, opens the
 * result as a project. Control runs from the request through naming and creating the destination,
 * then a shared cloud lock, under which the manifest is fetched, shards and chunk lists are
 * resolved into a set of chunk IDs, and chunks download while the rebuild writes them. One tally
 * follows the transfer from the manifest to the last chunk, and its planned total is fixed only
 * once the chunk set is known. Each stage reads files that the one before it put in the temporary
 * download folder, so their order matters.
 */
#include "cloud_backup/restore.hpp"

#include "base/errno_text.hpp"
#include "cloud_backup/restore_download.hpp"
#include "cloud_backup/retries.hpp"
#include "cloud_store/reading_lock.hpp"
#include "cloud_store/throttle.hpp"
#include "core/temp_folders.hpp"
#include "core/temp_item_notes.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/registry.hpp"
#include "stored_data/cloud_folder_delete.hpp"
#include "stored_data/cloud_tree.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/hooks.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace corvane::cloud_backup {
namespace {

namespace fs = std::filesystem;
namespace eb = encrypted_backup;

const Error invalid_folder_name_error{codes::invalid_backup_manifest, "invalid cloud backup folder name"};

// The name becomes a single path component below the destination parent, so anything that could
// climb out of it or split into several components is refused.
ErrorOr<void> check_folder_name(std::string_view name) {
  // The explicit length 3 keeps the leading NUL in the search set; built from the bare literal,
  // the view would end at that NUL and be empty, and slashes would pass.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\0/\\", 3)) != name.npos)
    return fail(invalid_folder_name_error);
  return {};
}

// A sum that overflows becomes UINT64_MAX instead of wrapping to a small number, which would let a
// huge size pass the free-space check. UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

CloudBackupProgress phase_record(std::string phase) {
  CloudBackupProgress record;
  record.phase = std::move(phase);
  return record;
}

// Hands the record straight to the sink, used here for the preparing, completed and failed
// records; records sent during the transfer take the other route, through report(). Both do
// nothing when the run has no reporter.
void publish(const RestoreRun& run, CloudBackupProgress record) {
  if (run.reporting.reporter) run.reporting.reporter->sink.publish(std::move(record));
}

void report(const RestoreRun& run, CloudBackupProgress record) {
  if (run.reporting.reporter) report_cloud_progress(*run.reporting.reporter, std::move(record));
}

CloudBackupProgress failed_record(const Error& error) {
  CloudBackupProgress record = phase_record("failed");
  record.error = error.text();
  record.finished = true;
  return record;
}

// One pool's worth of objects of one kind, all of which must be stored.
struct Stage {
  const RestoreRun& run;
  const CloudLayout& layout;
  fs::path chunks;
  TransferThrottle& throttle;
  TransferOptions options = default_transfer_options();

  // Keeps the configured number within 1 to 8: 0 becomes 1, so a pool always has a worker, and 20
  // becomes 8.
  std::size_t concurrency() const { return std::clamp<std::size_t>(run.limits.concurrency, 1, 8); }
  // The target folder is made by fetch_manifest, which therefore has to run before any job of this
  // stage.
  DownloadJob job(const std::string& id) const { return {id, chunks / (id + ".bin")}; }

  // Looks up every ID before starting the pool, so one missing object fails the stage before any
  // of its downloads begin. The tally changes only after the whole pool has succeeded.
  ErrorOr<void> download(const std::vector<std::string>& ids, std::string_view kind,
                               std::vector<CloudTransferItem>& items, TransferTally& tally) const {
    ChunkLocations locations = TRY(group_chunks_by_prefix(layout, ids, concurrency()));
    std::vector<DownloadJob> jobs;
    for (const std::string& id : ids) {
      auto found = locations.find(id);
      if (found == locations.end())
        return fail(codes::missing_backup_chunk, fmt::format("cloud backup is missing {} {}", kind, id));
      jobs.push_back(job(id));
      // Marked as downloaded ahead of the pool: the list is not published until
      // plan_chunk_downloads, which is reached only if this pool succeeded.
      items.push_back({id, "downloaded", found->second.front().size});
    }
    DownloadContext context{run.store, locations, throttle, run.key.key, options.backoff, run.clock, kind};
    PoolTotals totals = TRY(spawn_restore_workers(jobs, concurrency(), context));
    tally.done_items += totals.count;
    tally.done_bytes = saturating_add(tally.done_bytes, totals.bytes);
    return {};
  }
};

// A manifest that does not open under a key that opens the project's sealed
// name is damaged; asking for another key would send the user astray.
ErrorOr<eb::Manifest> open_cloud_manifest(const RestoreRun& run, const CloudLayout& layout,
                                          const BackupReference& reference, const Bytes& sealed) {
  // A success, and any error other than the wrong-key one, is returned unchanged; only the
  // wrong-key error is worth a second look.
  auto manifest = eb::decode_backup_manifest(sealed, run.key.file.backup_id, run.key.key);
  if (manifest || !has_code(manifest.error(), codes::wrong_backup_key)) return manifest;
  // The project's sealed name serves as a second test of the key. If the metadata cannot be read
  // or the name does not open either, the wrong-key error stands.
  auto meta = read_meta_at_path(layout, reference.folder);
  if (meta && decode_cloud_project_name(run.key.key, *meta)) return eb::damaged_manifest_error();
  return manifest;
}

}  // namespace

// Returns the folder name a restore of this reference would use. The layout is built from the key
// ID in the reference, not from the caller's key, so a key that cannot open the project name still
// gets a result, the fallback label. The mismatch is rejected later, in restore_cloud_backup.
ErrorOr<std::string> find_cloud_backup(CloudStore& store, const BackupKey& key, std::string_view reference,
                                       CloudClock& clock) {
  BackupReference parsed = TRY(parse_backup_reference(reference));
  RemoteObjectIds ids = parse_remote_object_ids(parsed.folder);
  CloudLayout layout = new_cloud_layout(store, ids.key_id, clock);
  CloudProps meta = TRY(read_meta_at_path(layout, parsed.folder));
  std::string name = decode_cloud_project_name(key, meta).value_or(project_fallback_label(ids.project_id));
  // The name comes from stored data, so it is checked before a caller can join it to a path.
  TRY(check_folder_name(name));
  return name;
}

// Gives the full path of the folder to restore into, without creating it or looking at whether it
// exists; create_restore_folder does both.
ErrorOr<fs::path> check_restore_destination(const fs::path& parent, std::string_view name) {
  TRY(check_folder_name(name));
  std::error_code error;
  // canonical fails on a path that does not exist, so the parent has to be there already. Symbolic
  // links in it are resolved here, and later steps work on the real location.
  fs::path resolved = fs::canonical(fs::absolute(parent, error), error);
  if (error) return fail(codes::invalid_restore_destination, "failed to resolve destination parent: " + error.message());
  struct stat status {};
  if (::stat(resolved.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return fail(codes::not_a_directory, "destination parent is not a directory");
  return resolved / fs::path(std::string(name));
}

// Returns true when this call made the folder and false when a directory was already there and
// passed the inspection. The caller relies on the difference: only a folder made here may be
// removed after a failure.
ErrorOr<bool> create_restore_folder(const fs::path& folder) {
  // Creating first and examining EEXIST afterwards leaves no gap between a check and the creation
  // in which another process could make the folder and have it taken for ours.
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  if (errno != EEXIST)
    return fail(codes::invalid_restore_destination, fmt::format("failed to create restore folder: {}", base::errno_text(errno)));
  struct stat status {};
  // lstat does not follow links, so a symbolic link with the folder's name is refused even when it
  // points to a directory.
  if (::lstat(folder.c_str(), &status) != 0) return fail_without_code(base::errno_text(errno));
  if (!S_ISDIR(status.st_mode))
    return fail(codes::destination_not_empty, "a file with the backup folder name already exists at the restore destination");
  TRY(eb::inspect_restore_destination(folder));
  return false;
}

namespace {

// The sealed manifest, also kept in the download folder as the rebuild's
// snapshot reads it.
ErrorOr<Bytes> fetch_manifest(const RestoreRun& run, const CloudLayout& layout, const BackupReference& reference,
                              const fs::path& download) {
  auto manifest_entry = TRY(find_oldest_child(layout, reference.folder, reference.manifest));
  if (!manifest_entry) return fail(codes::backup_not_found, "selected cloud folder is no longer available");
  Bytes manifest_bytes = TRY(run.store.get_file(manifest_entry->handle));
  std::error_code error;
  // Also creates the download folder's "chunks" subfolder, which the shard and chunk-list pools
  // write into.
  fs::create_directories(download / "chunks", error);
  if (error) return fail_without_code(error.message());
  TRY(write_whole_file(download / "manifest.enc", manifest_bytes));
  return manifest_bytes;
}

struct BackupChunks {
  std::vector<std::string> ids;  // each once, in order
  // The rebuild reads a chunk once per shard holding it: those of several
  // shards are kept in the download folder after their first download.
  std::set<std::string> kept;
  // Shards and chunk lists are already down by the time the plan is made; their counts are kept so
  // that the planned total includes them.
  std::size_t shard_count = 0;
  std::size_t list_count = 0;
};

// Every chunk the manifest names, through its shards and their chunk lists,
// which are downloaded pool after pool on the way.
ErrorOr<BackupChunks> collect_backup_chunks(const Stage& stage, const eb::Manifest& manifest,
                                            const fs::path& download, std::vector<CloudTransferItem>& items,
                                            TransferTally& tally) {
  // Works in two passes for a sharded manifest: the first gathers all chunk and list IDs, the
  // second counts how many shards hold each chunk. The second has to wait until the lists are
  // open, since a shard may hold a chunk only through a list.
  const std::string& backup_id = stage.run.key.file.backup_id;
  const BackupKey& key = stage.run.key.key;
  BackupChunks chunks;
  std::set<std::string> chunk_set;
  chunks.shard_count = manifest.shards.size();
  // Without shards the file records name their chunks directly. Nothing is downloaded here, and
  // the kept set stays empty.
  if (manifest.shards.empty()) {
    for (const eb::FileRecord& file : manifest.files)
      for (const std::string& id : file.chunks) {
        // Unlike IDs out of a shard or list, these have passed no opening step in this function,
        // so their form is checked before they are used for look-ups on the target.
        if (!eb::is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
        chunk_set.insert(id);
      }
    chunks.ids.assign(chunk_set.begin(), chunk_set.end());
    return chunks;
  }
  std::vector<std::string> shard_ids;
  for (const eb::ShardRef& shard : manifest.shards) shard_ids.push_back(shard.id);
  // The loop below reads the shards from the download folder, so the whole pool has to be finished
  // first.
  TRY(stage.download(shard_ids, "manifest shard", items, tally));
  std::set<std::string> list_set;
  std::vector<eb::ShardReferences> shard_refs;
  for (const eb::ShardRef& shard : manifest.shards) {
    Bytes sealed = TRY(eb::read_directory_chunk(download, shard.id));
    eb::ShardReferences refs = TRY(eb::open_manifest_shard(sealed, shard, backup_id, key));
    chunk_set.insert(refs.chunks.begin(), refs.chunks.end());
    list_set.insert(refs.chunk_lists.begin(), refs.chunk_lists.end());
    shard_refs.push_back(std::move(refs));
  }
  std::map<std::string, std::vector<std::string>> list_chunks;
  // A set, so a list shared by several shards is downloaded, opened and counted once.
  if (!list_set.empty()) {
    std::vector<std::string> list_ids(list_set.begin(), list_set.end());
    chunks.list_count = list_ids.size();
    TRY(stage.download(list_ids, "chunk list", items, tally));
    for (const std::string& id : list_ids) {
      Bytes sealed = TRY(eb::read_directory_chunk(download, id));
      auto listed = TRY(eb::open_chunk_list(sealed, id, backup_id, key));
      // The IDs are copied into the set before the vector is moved into the map; the other order
      // would insert nothing.
      chunk_set.insert(listed.begin(), listed.end());
      list_chunks[id] = std::move(listed);
    }
  }
  // The keys are views into the strings of shard_refs and list_chunks, so neither may be changed
  // or destroyed while this map is in use.
  std::map<std::string_view, std::size_t> shards_holding;
  for (const eb::ShardReferences& refs : shard_refs) {
    // One set per shard, so a chunk that a shard names both directly and through a list counts
    // once for that shard.
    std::set<std::string_view> held(refs.chunks.begin(), refs.chunks.end());
    for (const std::string& list : refs.chunk_lists)
      for (const std::string& id : list_chunks[list]) held.insert(id);
    // A chunk is added when its count reaches exactly 2. One held by shards A, B and C counts 1,
    // 2, 3 and is added at B; one that only A holds stays at 1 and is not kept.
    for (std::string_view id : held)
      if (++shards_holding[id] == 2) chunks.kept.emplace(id);
  }
  chunks.ids.assign(chunk_set.begin(), chunk_set.end());
  return chunks;
}

// Where each chunk is stored, checked against the free space of both
// folders; the plan's items are published and the tally counts them.
ErrorOr<ChunkLocations> plan_chunk_downloads(const Stage& stage, const eb::Manifest& manifest,
                                             const BackupChunks& chunks, const fs::path& download,
                                             const fs::path& restore_folder, std::vector<CloudTransferItem> items,
                                             TransferTally& tally) {
  // A chunk without a location is not an error yet: it is listed as pending with no size, and
  // restore_cloud_backup_locked fails on it after the plan has been reported.
  ChunkLocations locations = TRY(group_chunks_by_prefix(stage.layout, chunks.ids, stage.concurrency()));
  // Listed sizes are the store's word: no sealed chunk is larger than the
  // largest one a backup writes, and the files take no more than the
  // manifest says they hold.
  std::uint64_t listed_bytes = 0;
  std::uint64_t kept_bytes = 0;
  for (const auto& [id, copies] : locations) {
    // An unknown size counts as 0, and a listed size above the limit is cut to it, so one absurd
    // entry cannot make the restore fail for lack of space.
    std::uint64_t size = std::min(copies.front().size.value_or(0), max_chunk_object_size);
    listed_bytes = saturating_add(listed_bytes, size);
    if (chunks.kept.contains(id)) kept_bytes = saturating_add(kept_bytes, size);
  }
  // File lengths are at hand only when the manifest has no shards. If the chunks are listed at 12
  // MB but the files total 10 MB, the restore folder is checked for 10 MB. With shards, the chunk
  // sizes alone decide.
  if (manifest.shards.empty()) {
    std::uint64_t file_bytes = 0;
    for (const eb::FileRecord& file : manifest.files) file_bytes = saturating_add(file_bytes, file.length);
    listed_bytes = std::min(listed_bytes, file_bytes);
  }
  // The download folder is charged only for chunks needed by more than one shard, the restore
  // folder for the full estimate. Failing here comes before any chunk is downloaded.
  TRY(ensure_free_space_for_targets({download, kept_bytes}, {restore_folder, listed_bytes}));
  // The extra 1 is the manifest. With 40 chunks, 3 shards and 2 lists the total is 46, of which 6
  // are already done at this point. An item left out here would keep the done count from ever
  // matching the total.
  tally.planned_items = chunks.ids.size() + chunks.shard_count + chunks.list_count + 1;
  // Chunks are appended after the manifest, shard and list items, which already carry the
  // downloaded status.
  for (const std::string& id : chunks.ids) {
    auto found = locations.find(id);
    items.push_back({id, "pending", found == locations.end() ? std::nullopt : found->second.front().size});
  }
  const RestoreRun& run = stage.run;
  if (run.reporting.publish_items) run.reporting.publish_items(std::move(items));
  return locations;
}

// The chunks download while the rebuild writes them; what is left once the
// last is down is writing and putting the tree in place.
ErrorOr<void> download_and_rebuild(const Stage& stage, const ChunkLocations& locations, BackupChunks chunks,
                                   const fs::path& download, const fs::path& restore_folder, TransferTally& tally) {
  const RestoreRun& run = stage.run;
  // The note needs a data folder to be written to. Held in the optional, it lives until the
  // rebuild has returned, whether that succeeded or failed.
  std::optional<TempItemNote> note;
  if (!run.data_dir.empty())
    note.emplace(TempItemNote::write(run.data_dir, restore_folder.parent_path(), eb::restore_staging_prefix(restore_folder)));
  // Reports every planned item as complete, so it must not be called before the last chunk is
  // down.
  auto report_restoring = [&] {
    CloudBackupProgress restoring = phase_record("restoring");
    restoring.completed_files = tally.planned_items;
    restoring.total_files = tally.planned_items;
    restoring.uploaded_bytes = tally.done_bytes;
    report(run, std::move(restoring));
  };
  // With no chunks, as in a backup of empty files, the source has no download to announce, so the
  // change of phase is reported here instead.
  if (chunks.ids.empty()) report_restoring();
  DownloadContext context{run.store, locations, stage.throttle, run.key.key, stage.options.backoff, run.clock};
  CloudChunkSource source(context, download, stage.concurrency(), std::move(chunks.kept),
                          [&](const std::string& id, std::string_view status, std::uint64_t bytes) {
                            // The tally is updated first; the comparison below depends on the
                            // current chunk being counted already.
                            report_download_item(tally, id, status, bytes);
                            if (status == "downloaded" && tally.done_items == tally.planned_items) report_restoring();
                          });
  TRY(eb::restore_encrypted_backup(source, restore_folder, run.key.file.backup_id, run.key.key));
  return {};
}

}  // namespace

// Expects the caller to hold the shared cloud lock for the whole call, and the download folder to
// exist for this run alone. Nothing is written to the restore folder until the manifest, shards
// and lists have opened, the space check has passed and every chunk has a location.
ErrorOr<void> restore_cloud_backup_locked(const RestoreRun& run, const CloudLayout& layout,
                                          const BackupReference& reference, const fs::path& download,
                                          const fs::path& restore_folder) {
  const std::string reference_text = join_cloud_path(reference.folder, reference.manifest);
  Bytes manifest_bytes = TRY(fetch_manifest(run, layout, reference, download));
  TransferThrottle throttle = new_transfer_throttle(run.limits.limit_mbps, run.clock);
  TransferTally tally;
  // The manifest is the first finished item, matching the extra 1 in the planned total.
  tally.done_items = 1;
  tally.done_bytes = manifest_bytes.size();
  tally.reporter = run.reporting.reporter;
  eb::Manifest manifest = TRY(open_cloud_manifest(run, layout, reference, manifest_bytes));

  Stage stage{run, layout, download / "chunks", throttle};
  std::vector<CloudTransferItem> items{{reference_text, "downloaded", manifest_bytes.size()}};
  BackupChunks chunks = TRY(collect_backup_chunks(stage, manifest, download, items, tally));
  ChunkLocations locations =
      TRY(plan_chunk_downloads(stage, manifest, chunks, download, restore_folder, std::move(items), tally));
  CloudBackupProgress planned = phase_record("downloading");
  planned.current_file = reference_text;
  planned.item_status = "downloaded";
  planned.item_size = manifest_bytes.size();
  planned.completed_files = tally.done_items;
  planned.total_files = tally.planned_items;
  planned.uploaded_bytes = tally.done_bytes;
  report(run, std::move(planned));

  // Checked before the rebuild starts, so a backup with a missing chunk fails without touching the
  // restore folder.
  for (const std::string& id : chunks.ids)
    if (!locations.contains(id)) return fail(codes::missing_backup_chunk, "cloud backup is missing chunk " + id);
  return download_and_rebuild(stage, locations, std::move(chunks), download, restore_folder, tally);
}

// Rejects a key that does not belong to the backup before taking the lock or creating anything.
// Errors up to the creation of the temporary folder are returned without a progress record; later
// ones publish a failed record here.
ErrorOr<void> restore_cloud_backup(const RestoreRun& run, std::string_view reference, const fs::path& restore_folder) {
  BackupReference parsed = TRY(parse_backup_reference(reference));
  RemoteObjectIds ids = parse_remote_object_ids(parsed.folder);
  if (!backup_id_matches_key(run.key.file.backup_id, ids.key_id))
    return fail(codes::invalid_backup_key, "the selected backup requires a different key file");
  CloudLayout layout = new_cloud_layout(run.store, run.key.file.backup_id, run.clock);
  fs::path download = TRY(create_temp_folder("cloud-download"));
  // The result is stored instead of being passed to TRY, because an early return would leave the
  // download folder behind on failure.
  auto result = run_reading_under_shared_lock<void>(
      layout, run.device.device_id, run.lock_options,
      [&](const CloudLockHold&) { return restore_cloud_backup_locked(run, layout, parsed, download, restore_folder); });
  std::error_code ignored;
  fs::remove_all(download, ignored);
  if (!result) publish(run, failed_record(result.error()));
  return result;
}

// Resolves the name, creates the folder, restores into it and then calls `open` with its path. The
// completed record is published only after `open` succeeds, so a restored folder that cannot be
// opened counts as a failure. Errors from the first three steps return before any record is
// published.
ErrorOr<std::string> restore_into_new_folder(const RestoreRun& run, std::string_view reference,
                                             const fs::path& dest_parent,
                                             const std::function<ErrorOr<void>(const std::string&)>& open) {
  std::string name = TRY(find_cloud_backup(run.store, run.key.key, reference, run.clock));
  fs::path folder = TRY(check_restore_destination(dest_parent, name));
  bool created = TRY(create_restore_folder(folder));

  if (run.reporting.publish_items) run.reporting.publish_items({});
  CloudBackupProgress preparing = phase_record("preparing");
  preparing.direction = "download";
  publish(run, std::move(preparing));

  const std::string folder_text = folder.string();
  // Wrapping both steps in a lambda makes TRY return into `result` instead of leaving the
  // function, so the cleanup and the failed record below still run.
  auto result = [&]() -> ErrorOr<void> {
    TRY(restore_cloud_backup(run, reference, folder));
    return open(folder_text);
  }();
  if (result) {
    CloudBackupProgress completed = phase_record("completed");
    completed.finished = true;
    publish(run, std::move(completed));
    return folder_text;
  }
  // A folder this call made goes once it is empty again: `open` takes out
  // what it could not open, so the destination is left as it was.
  if (created) {
    std::error_code ignored;
    // An error while checking counts as not empty. remove does not delete a directory that has
    // contents, so files that remain or have just appeared are kept.
    if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
  }
  publish(run, failed_record(result.error()));
  return fail(std::move(result).error());
}

// Gathers what a run needs, then restores and opens the project in one go. The plugin is looked up
// before the transfer is reserved, so an unknown name never holds a reservation.
ErrorOr<RegisteredProject> restore_project_from_cloud(const CloudRestoreRequest& request,
                                                      const CloudRestoreServices& services) {
  if (!plugin::find_plugin_by_name(services.plugins.plugins_folder, request.plugin_name))
    return fail(codes::plugin_not_found, "backup target plugin not found");
  // Held as a local until the function returns, so it covers opening the project as well as the
  // transfer.
  CloudTransferReservation reservation = TRY(reserve_cloud_transfer(services.hub, request.plugin_name));
  ProgressSink sink(services.hub, services.app, request.plugin_name,
                    backup_target_service_name(services.plugins, request.plugin_name));
  plugin::PluginInfo target = TRY(resolve_connected_target(request.plugin_name, services.plugins));
  UnlockedBackupKey key =
      TRY(read_backup_key_file(services.keychain, services.app.paths().data_dir, request.passphrase));
  DeviceIdentity device = TRY(current_device_identity(services.app));
  PluginCloudStore store(services.plugins, request.plugin_name, target.permissions);

  RestoreReporting reporting{ProgressReporter{sink}, [&](std::vector<CloudTransferItem> items) {
                               publish_cloud_items(services.hub, services.app, request.plugin_name, std::move(items));
                             }};
  RestoreRun run{store, key, device, load_cloud_transfer_limits(services.settings.path()), std::move(reporting)};
  // Set after construction; with an empty data folder the rebuild would write no note of its
  // staging folder.
  run.data_dir = services.app.paths().data_dir;
  // Filled by the callback below. TRY gets past the restore only when that callback succeeded, so
  // a value is present at the final return.
  std::optional<RegisteredProject> opened;
  TRY(restore_into_new_folder(run, request.manifest_id, request.dest_parent,
                              [&](const std::string& folder) -> ErrorOr<void> {
                                // Failing here skips the watcher, the saved project list and the
                                // tray, and the error travels back through
                                // restore_into_new_folder, which then publishes the failed record.
                                opened = TRY(eb::open_restored_project(services.client, folder));
                                // The project is open either way; these only follow it.
                                if (auto& start = engine_client_hooks().start_folder_watcher)
                                  start(services.app, folder);
                                save_open_project_paths(services.client, services.settings.path());
                                if (auto& refresh = engine_client_hooks().refresh_tray) refresh(services.app);
                                return {};
                              }));
  return std::move(*opened);
}

}  // namespace corvane::cloud_backup
