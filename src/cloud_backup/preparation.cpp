/*
 * Chooses the cloud slot for a project, collects what the slot's previous backup offers for reuse
 * and builds the encrypted snapshot in a temporary folder. prepare_cloud_backup reads the
 * repository identity under a short project lock, plans over the network without it, then takes
 * the encryption lock and the project lock for the build. The plan's chunk IDs tell the build what
 * the target already holds; rebuild_cloud_snapshot builds again without those found missing.
 * Folders of finished builds go on a process-wide live list, from which later builds take their
 * reuse sources.
 */
#include "cloud_backup/preparation.hpp"

#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/sha256_hex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "cloud_backup/retries.hpp"
#include "cloud_backup/stamps.hpp"
#include "core/file_writes.hpp"
#include "core/log.hpp"
#include "core/project_settings.hpp"
#include "core/temp_folders.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::cloud_backup {

namespace fs = std::filesystem;
namespace eb = encrypted_backup;
using namespace std::chrono_literals;

namespace {

// Guards live_list() and is held just for work on the list; folders are deleted without it.
std::mutex live_mutex;
// Created on first use. The caller must hold live_mutex for as long as it uses the reference.
std::vector<fs::path>& live_list() {
  static std::vector<fs::path> list;
  return list;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // The second test compares normalized text, so "/tmp/a/../b" matches "/tmp/b". Symbolic links
  // are not resolved.
  return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

}  // namespace

CloudTempFolder& CloudTempFolder::operator=(CloudTempFolder&& other) noexcept {
  // The folder held so far is deleted before the new one is taken over. Without the self check, a
  // move onto itself would delete its own folder.
  if (this != &other) {
    reset();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void CloudTempFolder::reset() {
  // An empty path means nothing is owned, which makes a repeated reset harmless.
  if (path_.empty()) return;
  release_cloud_temp_dir(path_);
  path_.clear();
}

// Gives the folder up without deleting it, so removing it becomes the caller's job. It also leaves
// the live list, and later builds no longer see it as a source.
fs::path CloudTempFolder::disown() {
  if (!path_.empty()) take_off_live_list(path_);
  return std::exchange(path_, {});
}

ErrorOr<CloudTempFolder> make_cloud_temp_dir(std::string_view kind) {
  auto temp = system_temp_folder();
  if (!temp) return fail_without_code(fmt::format("failed to create temporary cloud backup directory: {}", temp.error().message()));
  // Eight random bytes give 16 hex digits in the name, next to the kind and the process ID.
  Bytes random(8);
  if (auto filled = fill_random(random); !filled)
    return fail_without_code(fmt::format("failed to create temporary cloud backup directory: {}", filled.error()));
  fs::path folder = *temp / fmt::format("corvane-cloud-{}-{}-{}", kind, ::getpid(), base::hex_encode(random));
  // mkdir fails when the name exists, so two runs cannot end up sharing a folder. The new folder
  // is not on the live list yet: prepare_cloud_backup puts it there after its build.
  if (::mkdir(folder.c_str(), 0777) != 0)
    return fail_without_code(fmt::format("failed to create temporary cloud backup directory: {}", base::errno_text(errno)));
  return CloudTempFolder(folder);
}

void take_off_live_list(const fs::path& path) {
  std::lock_guard guard(live_mutex);
  std::erase_if(live_list(), [&](const fs::path& live) { return same_path(live, path); });
}

void release_cloud_temp_dir(const fs::path& path) {
  // Off the list before the files go, so a build that starts meanwhile does not pick a folder that
  // is being deleted. Errors from the removal are dropped, and the folder may then stay on disk.
  take_off_live_list(path);
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::vector<fs::path> live_work_folders() {
  // Returns a copy made under the mutex; a folder in it can be released by its owner afterwards.
  std::lock_guard guard(live_mutex);
  return live_list();
}

void push_live_work_folder(const fs::path& path) {
  std::lock_guard guard(live_mutex);
  live_list().push_back(path);
}

// One lock for the whole process, so snapshot builds that take it run one after another, whatever
// their project.
std::mutex& cloud_encryption_lock() {
  static std::mutex lock;
  return lock;
}

ErrorOr<void> validate_cloud_folder_name(std::string_view name) {
  // The explicit length 3 matters: the literal starts with a NUL, and a view made without a length
  // would be empty and let both slashes through.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\0/\\", 3)) != name.npos)
    return fail(codes::invalid_backup_manifest, "invalid cloud backup folder name");
  return {};
}

namespace {

struct PreviousObjects {
  CloudTempFolder folder;                  // kind "previous", objects in "chunks/<id>.bin"
  encrypted_backup::ChunkIdSet chunk_ids;  // shards, chunk lists and the chunks they name
};

constexpr std::chrono::milliseconds object_backoff[] = {1000ms, 3000ms};

ErrorOr<void> write_object_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail_without_code(fmt::format("failed to write encrypted chunk: {}", base::errno_text(errno)));
  if (!write_all(fd.get(), bytes)) return fail_without_code(fmt::format("failed to write encrypted chunk: {}", base::errno_text(errno)));
  return {};
}

// The result of one fetch. `missing` is set when the target lists no copy of the object; this is
// not an error, so the caller can choose to go on without reuse.
struct FetchedObject {
  std::optional<Error> missing;
  std::vector<std::string> chunks;
  std::vector<std::string> chunk_lists;
};

// Holds references alone. They point at locals and arguments of fetch_previous_objects, which
// outlive the pool run that uses them.
struct FetchContext {
  const CloudLayout& layout;
  const ChunkLocations& locations;
  const fs::path& chunks_folder;
  const std::string& backup_id;
  const BackupKey& key;
};

using Check = std::function<ErrorOr<FetchedObject>(std::span<const std::uint8_t>)>;

// Downloads one object, tries its other listed copies when a copy does not
// open, and keeps the first good one. A download, check or write failure
// stops the whole pool.
ErrorOr<FetchedObject> fetch_one(const std::string& id, const FetchContext& context, std::atomic<bool>& abort,
                                 const Check& check) {
  auto found = context.locations.find(id);
  // Returned as a value and without setting `abort`, so the other workers are not stopped and the
  // caller decides what a missing object means.
  if (found == context.locations.end())
    return FetchedObject{Error(codes::missing_backup_chunk, "cloud backup is missing manifest object " + id), {}, {}};
  std::optional<Error> last;
  for (const CloudEntry& copy : found->second) {
    auto bytes = retry_plugin_call(object_backoff, [&] { return context.layout.store().get_file(copy.handle); });
    // A failed download ends the fetch even if more copies are listed; another copy is tried just
    // when a downloaded one does not pass the check.
    if (!bytes) {
      abort.store(true);
      return fail(bytes.error());
    }
    // Checked before it is written, so a copy that does not open leaves no file behind.
    auto checked = check(*bytes);
    if (!checked) {
      last = checked.error();
      continue;
    }
    if (auto wrote = write_object_file(context.chunks_folder / (id + ".bin"), *bytes); !wrote) {
      abort.store(true);
      return fail(wrote.error());
    }
    return checked;
  }
  abort.store(true);
  // `last` holds the error of the last copy tried; the fallback text is for an entry with an empty
  // list of copies.
  return fail(last.value_or(Error(codes::missing_backup_chunk, fmt::format("cloud backup is missing manifest object {}", id))));
}

ErrorOr<ChunkLocations> list_objects(const CloudLayout& layout, const std::vector<std::string>& ids) {
  return retry_plugin_call(object_backoff,
                           [&] { return group_chunks_by_prefix(layout, std::span(ids), max_scoped_workers); });
}

// The shard and chunk-list objects of a sharded previous manifest, fetched
// into a "previous" folder: only they list the chunk IDs it references, and
// the new snapshot reads its earlier file records from them. None, after a
// warning, when an object is missing on the target: the backup then goes on
// without reuse.
ErrorOr<std::optional<PreviousObjects>> fetch_previous_objects(const CloudLayout& layout, const eb::Manifest& manifest,
                                                               const BackupKey& key) {
  PreviousObjects previous;
  // `previous` owns this folder, so the error returns below delete it along with the files fetched
  // so far.
  previous.folder = TRY(make_cloud_temp_dir("previous"));
  fs::path chunks = previous.folder.path() / "chunks";
  if (::mkdir(chunks.c_str(), 0777) != 0)
    return fail_without_code(fmt::format("failed to create temporary cloud backup directory: {}", base::errno_text(errno)));

  std::vector<std::string> shard_ids;
  for (const eb::ShardRef& shard : manifest.shards) shard_ids.push_back(shard.id);
  auto shard_locations = TRY(list_objects(layout, shard_ids));
  FetchContext shard_context{layout, shard_locations, chunks, manifest.backup_id, key};
  // The loop below pairs shards[i] with manifest.shards[i], so it relies on results in input
  // order.
  auto shards = TRY(run_on_scoped_workers(
      manifest.shards,
      [](const eb::ShardRef& shard, FetchContext& context, std::atomic<bool>& abort) {
        return fetch_one(shard.id, context, abort, [&](std::span<const std::uint8_t> bytes) -> ErrorOr<FetchedObject> {
          auto references = TRY(eb::open_manifest_shard(bytes, shard, context.backup_id, context.key));
          return FetchedObject{std::nullopt, std::move(references.chunks), std::move(references.chunk_lists)};
        });
      },
      shard_context));

  std::vector<std::string> list_ids;
  // Returns an empty optional, which the caller takes as no reuse; the files already fetched go
  // away with `previous`.
  auto give_up = [&](const Error& missing) {
    log::warn("corvane::cloud_backup", "the previous manifest shards cannot be reused: {}", missing);
    return std::optional<PreviousObjects>();
  };
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].missing) return give_up(*shards[i].missing);
    // The shard object's own ID counts as referenced as well, next to the chunks it names. Its
    // chunk lists are gathered first and opened in a second round.
    previous.chunk_ids.insert(manifest.shards[i].id);
    previous.chunk_ids.insert(shards[i].chunks.begin(), shards[i].chunks.end());
    list_ids.insert(list_ids.end(), shards[i].chunk_lists.begin(), shards[i].chunk_lists.end());
  }
  // Several shards can name the same chunk list. Turning b, a, b into a, b keeps two workers from
  // downloading it twice and writing the same file.
  std::sort(list_ids.begin(), list_ids.end());
  list_ids.erase(std::unique(list_ids.begin(), list_ids.end()), list_ids.end());
  // Without chunk lists the shards have already named all the chunks.
  if (list_ids.empty()) return std::optional<PreviousObjects>(std::move(previous));

  auto list_locations = TRY(list_objects(layout, list_ids));
  FetchContext list_context{layout, list_locations, chunks, manifest.backup_id, key};
  auto lists = TRY(run_on_scoped_workers(
      list_ids,
      [](const std::string& id, FetchContext& context, std::atomic<bool>& abort) {
        return fetch_one(id, context, abort, [&](std::span<const std::uint8_t> bytes) -> ErrorOr<FetchedObject> {
          auto list = TRY(eb::open_chunk_list(bytes, id, context.backup_id, context.key));
          return FetchedObject{std::nullopt, std::move(list), {}};
        });
      },
      list_context));
  // Adds the ID of each chunk list and the chunks inside it. One missing list gives up the whole
  // reuse, since the set of chunk IDs would be incomplete.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].missing) return give_up(*lists[i].missing);
    previous.chunk_ids.insert(list_ids[i]);
    previous.chunk_ids.insert(lists[i].chunks.begin(), lists[i].chunks.end());
  }
  return std::optional<PreviousObjects>(std::move(previous));
}

}  // namespace

ErrorOr<std::optional<Bytes>> read_slot_current(const CloudLayout& layout, std::string_view device_id,
                                                std::string_view repository_id, std::uint32_t slot) {
  CloudPath folder = project_folder_path(layout.key_id(), device_id, repository_id, slot);
  auto entry = TRY(find_oldest_child(layout, folder, current_object_name));
  // An empty result means the slot has no "current" object. A failed lookup or download is an
  // error instead, so a target that cannot be reached is not mistaken for a free slot.
  if (!entry) return std::optional<Bytes>();
  return std::optional<Bytes>(TRY(layout.store().get_file(entry->handle)));
}

namespace {

// Use is the answer for the requested slot, Offer for a candidate met while searching. Foreign
// means that the backup there is not this project's, and Newer that a candidate needs a newer
// version; the search passes over both.
enum class SlotVerdict { Use, Offer, Foreign, Newer };

// Whether the slot's "current" object lets this project use the slot.
ErrorOr<SlotVerdict> judge_slot(const PlanInputs& inputs, const std::optional<Bytes>& current, bool requested) {
  if (!current) return requested ? SlotVerdict::Use : SlotVerdict::Offer;
  auto identity = eb::check_backup_key_matches(*current, inputs.key, inputs.layout.key_id());
  if (!identity) {
    // A backup from a newer version stops the request for its own slot, while a search just moves
    // on. Other errors from the check make the slot count as available, like an empty one.
    if (has_code(identity.error(), codes::newer_backup_version))
      return requested ? fail(identity.error()) : ErrorOr<SlotVerdict>(SlotVerdict::Newer);
    return requested ? SlotVerdict::Use : SlotVerdict::Offer;
  }
  if (!*identity) return requested ? SlotVerdict::Use : SlotVerdict::Offer;
  // The key matches, so the save point recorded in the backup decides whether it belongs to this
  // project. A failed lookup is returned as an error and not read as foreign.
  bool ours = TRY(lookup_backup_savepoint(inputs.client, inputs.project_path,
                                          RepositoryIdentity{(*identity)->repository_id, (*identity)->head},
                                          RepositoryIdentity{inputs.repository.first, inputs.repository.second}));
  if (ours) return requested ? SlotVerdict::Use : SlotVerdict::Offer;
  return SlotVerdict::Foreign;
}

// The chunk IDs and objects of the slot's previous backup that the new
// snapshot may build on; nothing when it cannot be decoded.
ErrorOr<void> read_previous_backup(const PlanInputs& inputs, CloudBackupPlan& plan) {
  auto manifest = eb::check_key_file_backup_id(*plan.previous_current, inputs.key, inputs.layout.key_id());
  // Success with nothing collected: the backup goes on, and the build is told of no chunks on the
  // target.
  if (!manifest) return {};
  // A manifest without shards lists its files itself, so the chunk IDs come straight from it and
  // nothing has to be downloaded.
  if (manifest->shards.empty()) {
    for (const eb::FileRecord& record : manifest->files) {
      plan.previous_chunk_ids.insert(record.chunks.begin(), record.chunks.end());
      plan.previous_chunk_ids.insert(record.chunk_lists.begin(), record.chunk_lists.end());
    }
    return {};
  }
  auto fetched = fetch_previous_objects(inputs.layout, *manifest, inputs.key);
  // A fetch that fails stops the plan, whereas an object missing on the target leaves the plan
  // without reuse.
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return {};
  plan.previous_chunk_ids = std::move((*fetched)->chunk_ids);
  plan.previous_objects = std::move((*fetched)->folder);
  return {};
}

}  // namespace

ErrorOr<CloudBackupPlan> plan_cloud_backup(const PlanInputs& inputs) {
  const std::string& repository_id = inputs.repository.first;
  std::uint32_t slot = inputs.requested_slot;
  auto current = TRY(read_slot_current(inputs.layout, inputs.device_id, repository_id, slot));
  // Newer cannot come back here: for the requested slot judge_slot reports it as an error.
  if (TRY(judge_slot(inputs, current, true)) == SlotVerdict::Foreign) {
    // Skips the search when the slot numbers would wrap around. For slot 4294967290, adding 50
    // gives 44, which is less than 4294967291.
    if (static_cast<std::uint32_t>(slot + 1) < static_cast<std::uint32_t>(slot + 50)) {
      // Tries the next 49 slots in order; for slot 0 these are 1 to 49.
      for (std::uint32_t step = 1; step < 50; ++step) {
        std::uint32_t candidate = slot + step;
        auto other = TRY(read_slot_current(inputs.layout, inputs.device_id, repository_id, candidate));
        // The free slot is not taken here. Its number becomes the text of the error, "1" when slot
        // 0 is foreign and 1 is free, and the caller has to ask again with it.
        if (TRY(judge_slot(inputs, other, false)) == SlotVerdict::Offer)
          return fail(codes::backup_conflict, fmt::format("{}", candidate));
      }
    }
    return fail(codes::invalid_backup_destination, "no free cloud backup slot");
  }
  CloudBackupPlan plan;
  plan.slot = slot;
  plan.slot_folder = project_folder_path(inputs.layout.key_id(), inputs.device_id, repository_id, slot);
  plan.previous_current = std::move(current);
  // A slot without a backup needs nothing more: no owner, no chunk IDs and no objects.
  if (!plan.previous_current) return plan;
  // The owner stays unset when the old object cannot be matched to the key.
  if (auto identity = eb::check_backup_key_matches(*plan.previous_current, inputs.key, inputs.layout.key_id());
      identity && *identity)
    plan.previous_owner = **identity;
  TRY(read_previous_backup(inputs, plan));
  return plan;
}

namespace {

// Remembers the slot for later runs that name none. Errors are dropped, because the backup itself
// does not need the stored value.
void store_chosen_slot(ZarnClient& client, std::string_view project_path, std::uint32_t slot) {
  auto project = lookup_open_project(client, project_path);
  if (!project) return;
  auto locked = lock_project(project->handle);
  if (!locked) return;
  (void)modify_project_settings(project_settings_path(project->path),
                                [&](ProjectSettingsFile& file) { file.cloud_backup_copy = slot; });
}

// Bytes the snapshot may need: files whose stable stamp equals the trusted
// one are taken as unchanged and not counted.
std::uint64_t estimate_snapshot_bytes(const fs::path& root, const std::vector<eb::WalkedFile>& files,
                                      const std::optional<eb::StampMap>& trusted) {
  std::uint64_t sum = 0;
  for (const eb::WalkedFile& file : files) {
    struct stat status {};
    // A file that cannot be examined, for instance one deleted since the listing, adds nothing.
    if (::stat((root / file.disk_path).c_str(), &status) != 0) continue;
    if (trusted) {
      auto stamp = eb::stable_file_stamp(status);
      auto recorded = trusted->find(file.path);
      // All three must hold for a file to be left out: a stable stamp now, a recorded one, and the
      // two equal. Without trusted stamps each file counts in full.
      if (stamp && recorded != trusted->end() && recorded->second == *stamp) continue;
    }
    auto size = static_cast<std::uint64_t>(status.st_size);
    // Stops at the largest value instead of wrapping, since a wrapped sum would be small and let
    // the free space check pass.
    sum = size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                 : sum + size;
  }
  return sum;
}

std::vector<fs::path> reuse_sources(std::string_view backup_id) {
  std::vector<fs::path> sources;
  // Each live folder is combined with this backup ID; whether the resulting path exists is not
  // checked here.
  for (const fs::path& live : live_work_folders()) sources.push_back(live / fmt::format("Corvane-{}", backup_id));
  return sources;
}

// The snapshot build proper, with both locks held by the caller.
ErrorOr<eb::SnapshotFolder> build_snapshot(const CloudBackupWork& work, const BackupKey& key,
                                           const eb::ChunkIdSet& remote_chunks, bool with_shards,
                                           const std::vector<fs::path>& sources,
                                           const eb::SnapshotProgress& progress,
                                           const eb::ChunkFileAdded& on_chunk_added = {}) {
  std::optional<eb::PreviousSnapshot> previous;
  // Without a previous backup in the slot the build gets a null pointer instead of an empty
  // record.
  if (work.plan.previous_current) {
    previous.emplace();
    previous->manifest = *work.plan.previous_current;
    previous->stamps = work.loaded_stamps;
    // Used by the first build alone. By the time of a rebuild the shard folder has been deleted,
    // so the rebuild passes false.
    if (with_shards && work.plan.previous_objects) previous->shard_folder = work.plan.previous_objects.path();
    previous->remote_chunks = remote_chunks;
  }
  return eb::create_encrypted_backup(work.registered_path, work.work_folder.path(), work.backup_id, key,
                                     previous ? &*previous : nullptr, work.repository, sources, progress,
                                     on_chunk_added);
}

class EncryptionLock {
 public:
  // Tries the lock first, so on_waiting is called just when another holder is in the way, and
  // before this thread blocks. The callback may be empty.
  explicit EncryptionLock(const std::function<void()>& on_waiting) : guard_(cloud_encryption_lock(), std::try_to_lock) {
    if (guard_.owns_lock()) return;
    if (on_waiting) on_waiting();
    guard_.lock();
  }

 private:
  std::unique_lock<std::mutex> guard_;
};

}  // namespace

ErrorOr<CloudBackupWork> prepare_cloud_backup(const PrepareRequest& request) {
  CloudBackupWork work;
  work.backup_id = request.key_file.backup_id;
  work.project_path = request.project_path;
  if (request.folders) work.folders = request.folders;
  std::optional<std::uint32_t> stored_slot;
  {
    // This lock ends with the block, so the downloads of the plan do not hold the project. It is
    // taken again for the build.
    auto project = TRY(lookup_open_project(request.client, request.project_path));
    auto locked = TRY(lock_project(project.handle));
    auto id = TRY(read_repository_id(request.client, project.path));
    work.repository = eb::RepositoryPair{id.id, id.head};
    stored_slot = load_project_settings(project_settings_path(project.path)).cloud_backup_copy;
  }
  // A slot named in the request wins over the stored one, and 0 is the last resort: with no
  // copy_index and a stored 2, slot 2 is used.
  std::uint32_t requested = request.copy_index.value_or(stored_slot.value_or(0));

  CloudLayout layout = new_cloud_layout(request.store, request.key_file.backup_id, system_cloud_clock(), work.folders);
  PlanInputs inputs{layout, request.device_id, request.key, request.client, request.project_path, *work.repository,
                    requested};
  work.plan = TRY(plan_cloud_backup(inputs));

  // Saved after the plan has accepted the slot. An empty stored_slot differs from any number, so a
  // first explicit choice of 0 is saved too.
  if (request.copy_index && stored_slot != work.plan.slot)
    store_chosen_slot(request.client, request.project_path, work.plan.slot);

  work.stamp_file = stamp_file_path(request.data_dir, request.project_path, request.plugin_name, work.plan.slot);
  if (work.plan.previous_current) {
    // The stamps are a shortcut for unchanged files. If they cannot be loaded, an empty cache
    // takes their place and the backup goes on.
    auto loaded = load_backup_stamps(work.stamp_file);
    if (loaded) {
      work.loaded_stamps = std::move(*loaded);
    } else {
      log::error("corvane::atomic_json", "failed to load {}: {}", StampCacheRecord::display_name, loaded.error());
      work.loaded_stamps = eb::StampCache{};
    }
    // Ties the stamps to this exact manifest: trusted_stamps gets both when it decides which
    // stamps may be relied on.
    work.manifest_fingerprint = base::sha256_hex(*work.plan.previous_current);
  }

  // Encryption lock first, then the project lock, as in rebuild_cloud_snapshot; the opposite order
  // in one of them could deadlock. It also means that waiting for another build does not block the
  // project.
  EncryptionLock encryption(request.on_waiting);
  // Looked up again because the project was unlocked during the plan and may have been closed
  // since.
  auto project = TRY(lookup_open_project(request.client, request.project_path));
  auto locked = TRY(lock_project(project.handle));
  work.registered_path = project.path;
  std::string name = fs::path(project.path).filename().string();
  if (!base::is_valid_utf8(name)) return fail_without_code("invalid project folder name");
  // Also catches a path that ends in a slash, whose filename is empty.
  TRY(validate_cloud_folder_name(name));
  work.project_folder_name = name;

  std::optional<eb::StampMap> trusted;
  if (work.loaded_stamps && work.manifest_fingerprint)
    trusted = trusted_stamps(*work.loaded_stamps, *work.manifest_fingerprint);
  auto files = TRY(eb::list_backup_files(project.path));
  auto temp = system_temp_folder();
  if (!temp) return fail(codes::recording_space_unavailable, temp.error().message());
  // Checked before the work folder is made, so a lack of space leaves nothing to clean up.
  TRY(ensure_free_space(*temp, estimate_snapshot_bytes(project.path, files, trusted)));

  // Collected while the encryption lock is held, and before this run's own folder joins the list.
  auto sources = reuse_sources(work.backup_id);
  work.work_folder = TRY(make_cloud_temp_dir("upload"));
  if (request.on_sealing) request.on_sealing();
  work.snapshot = TRY(build_snapshot(work, request.key, work.plan.previous_chunk_ids, true, sources,
                                     request.on_encrypt_progress, request.on_chunk_added));
  // Listed after the build has succeeded, so other runs are not offered a half-made snapshot.
  push_live_work_folder(work.work_folder.path());
  // The fetched shards and chunk lists were needed for the build alone; their folder is deleted
  // now, while the chunk IDs stay in the plan.
  work.plan.previous_objects.reset();
  return work;
}

ErrorOr<void> rebuild_cloud_snapshot(CloudBackupWork& work, ZarnClient& client, const BackupKey& key,
                                     const eb::ChunkIdSet& missing) {
  eb::ChunkIdSet remote;
  // Both sets must be sorted for this. From a, b, c with b missing, a and c remain as chunks the
  // target holds, so b is no longer counted as present there.
  std::set_difference(work.plan.previous_chunk_ids.begin(), work.plan.previous_chunk_ids.end(), missing.begin(),
                      missing.end(), std::inserter(remote, remote.end()));
  EncryptionLock encryption({});
  auto project = TRY(lookup_open_project(client, work.project_path));
  auto locked = TRY(lock_project(project.handle));
  // A fresh manifest: the folder's own one references chunks that only the
  // target held.
  std::error_code ignored;
  fs::remove(work.snapshot_folder() / "manifest.enc", ignored);
  std::vector<fs::path> sources;
  // This run's folder is on the live list since its first build. Leaving it out keeps the folder
  // being rebuilt from serving as its own source.
  for (const fs::path& source : reuse_sources(work.backup_id))
    if (!source.string().starts_with(work.work_folder.path().string())) sources.push_back(source);
  work.snapshot = TRY(build_snapshot(work, key, remote, false, sources, {}));
  // Replaced after the build has succeeded; a failed rebuild leaves the earlier set of IDs in
  // place.
  work.plan.previous_chunk_ids = std::move(remote);
  return {};
}

}  // namespace corvane::cloud_backup
