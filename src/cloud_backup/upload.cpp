#include "cloud_backup/upload.hpp"

#include "base/run_workers.hpp"
#include "base/utf8.hpp"
#include "cloud_backup/metadata.hpp"
#include "cloud_backup/retries.hpp"
#include "cloud_backup/stamps.hpp"
#include "cloud_backup/upload_generations.hpp"
#include "cloud_backup/upload_pool.hpp"
#include "cloud_backup/upload_references.hpp"
#include "cloud_store/throttle.hpp"
#include "encrypted_backup/chunk_store.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

namespace corvane::cloud_backup {

namespace fs = std::filesystem;
namespace eb = encrypted_backup;

nlohmann::ordered_json to_json(const CloudBackupSummary& summary) {
  nlohmann::ordered_json out;
  out["transferred_files"] = summary.transferred_files;
  out["skipped_files"] = summary.skipped_files;
  return out;
}

namespace {

// The snapshot's chunk files in byte order of their names; the folder holds
// nothing else.
ErrorOr<std::vector<LocalChunk>> scan_local_chunks(const fs::path& snapshot) {
  std::error_code ec;
  fs::directory_iterator it(snapshot / "chunks", ec);
  if (ec) return fail_without_code(ec.message());
  std::vector<std::pair<std::string, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_without_code(ec.message());
    entries.emplace_back(base::lossy_utf8(it->path().filename().string()), it->path());
  }
  if (ec) return fail_without_code(ec.message());
  std::sort(entries.begin(), entries.end());
  std::vector<LocalChunk> chunks;
  for (auto& [name, path] : entries) {
    if (name.size() < 4 || !name.ends_with(".bin")) return fail(codes::invalid_backup_chunk, "invalid encrypted chunk file");
    if (name.size() != 68 || !eb::is_chunk_id_text(std::string_view(name).substr(0, 64)))
      return fail(codes::invalid_backup_chunk, "invalid encrypted chunk ID");
    std::string id = name.substr(0, 64);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto size = fs::file_size(path, ec);
    if (ec) return fail_without_code(ec.message());
    chunks.push_back({std::move(id), std::move(path), size});
  }
  return chunks;
}

ErrorOr<TargetListing> read_target(const CloudLayout& layout, const CloudBackupWork& work, const BackupKey& key,
                                   std::uint64_t concurrency) {
  TargetListing listing;
  listing.chunks = TRY(scan_local_chunks(work.snapshot_folder()));
  std::map<std::string, std::uint64_t> local_sizes;
  for (const LocalChunk& chunk : listing.chunks) local_sizes.emplace(chunk.id, chunk.size);
  listing.references =
      TRY(collect_upload_references(layout, work.snapshot_folder(), work.backup_id, key, local_sizes));
  std::vector<ChunkWant> wants;
  for (const auto& [id, size] : listing.references.objects) wants.push_back({id, size});
  for (const LocalChunk& chunk : listing.chunks)
    if (!listing.references.objects.contains(chunk.id)) wants.push_back({chunk.id, chunk.size});
  listing.locations = TRY(group_chunks_by_prefix(layout, std::span<const ChunkWant>(wants), concurrency));
  return listing;
}

// Whether the listing holds a copy that counts as the object: of the size
// its sealed object must have, where known, and not one that verification
// found broken.
bool holds_copy(const UploadRequest& request, const ChunkLocations& locations, const std::string& id,
                std::optional<std::uint64_t> size) {
  auto found = locations.find(id);
  return found != locations.end() && std::any_of(found->second.begin(), found->second.end(), [&](const CloudEntry& entry) {
           return chunk_entry_present(entry, size) && !request.broken_copies.contains(entry.handle);
         });
}

struct TargetCheck {
  std::vector<LocalChunk> chunks;
  std::vector<bool> stored;
  // What a reading made before the lock was held took as stored: listed
  // again under the lock before the manifest may rely on it.
  std::vector<ChunkWant> unconfirmed;
};

// Which local chunks the target holds, and whether it holds everything the
// new manifest references. A referenced object that only the target was to
// hold and that is missing there makes the snapshot be built once more
// without counting on it; still missing after that, the upload fails before
// writing anything. Only a listing tells what is stored, also of what this
// run sent: a target may keep less than it was sent.
ErrorOr<TargetCheck> check_target(const UploadRequest& request, std::optional<ErrorOr<TargetListing>> ahead) {
  const CloudLayout& layout = request.layout;
  for (int attempt = 0;; ++attempt) {
    const bool read_before_hold = attempt == 0 && ahead;
    ErrorOr<TargetListing> read = read_before_hold ? std::move(*ahead)
                                                   : read_target(layout, request.work, request.key, request.concurrency);
    if (!read) return fail(std::move(read).error());
    const TargetListing& listing = *read;
    TargetCheck check;
    check.chunks = listing.chunks;
    const ManifestReferences& references = listing.references;
    std::set<std::string> local;
    for (const LocalChunk& chunk : check.chunks) local.insert(chunk.id);
    auto present = [&](const std::string& id, std::optional<std::uint64_t> size) {
      bool listed = holds_copy(request, listing.locations, id, size);
      if (listed && read_before_hold) check.unconfirmed.push_back({id, size});
      return listed;
    };
    for (const LocalChunk& chunk : check.chunks) check.stored.push_back(present(chunk.id, chunk.size));
    // A chunk whose work file went once the target took it is still the
    // snapshot's while the target lists it; one it lacks and the manifest
    // references is missing below, and the snapshot is built again.
    for (const auto& [id, size] : request.work.stored_chunks)
      if (!local.contains(id) && present(id, size)) {
        check.chunks.push_back({id, {}, size});
        check.stored.push_back(true);
      }

    eb::ChunkIdSet missing = references.unavailable;
    for (const auto& [id, size] : references.objects)
      if (!local.contains(id) && !present(id, size)) missing.insert(id);
    if (missing.empty()) return check;
    if (attempt > 0 || !request.replan)
      return fail(codes::missing_backup_chunk, fmt::format("the cloud storage is missing chunk {} that the new backup needs",
                              *missing.begin()));
    TRY(request.replan(missing));
  }
}

// Whether every object still has a copy that counts, by listings made under
// the lock: nothing the lock keeps out can take one away from then on.
ErrorOr<bool> still_stored(const UploadRequest& request, std::span<const ChunkWant> objects) {
  ChunkLocations locations = TRY(group_chunks_by_prefix(request.layout, objects, request.concurrency));
  return std::all_of(objects.begin(), objects.end(),
                     [&](const ChunkWant& object) { return holds_copy(request, locations, object.id, object.expected_size); });
}

// The confirmation of a check read before the lock was held, made beside the
// pass's sends; a refused thread leaves it to `wait`, on the calling thread.
class Confirmation {
 public:
  Confirmation(const UploadRequest& request, const TargetCheck& check) : request_(request), check_(check) {
    if (check.unconfirmed.empty()) return;
    thread_.emplace(1, [this] { answer_ = still_stored(request_, check_.unconfirmed); },
                    base::WorkerOptions{.threw = "confirming what the cloud storage holds failed"});
    if (thread_->running() == 0) thread_.reset();
  }
  // Whether the check still stands.
  ErrorOr<bool> wait() {
    if (check_.unconfirmed.empty()) return true;
    if (!thread_) return still_stored(request_, check_.unconfirmed);
    thread_->join();
    if (auto threw = thread_->failure()) return fail(Error::from_text(*threw));
    return std::move(*answer_);
  }

 private:
  const UploadRequest& request_;
  const TargetCheck& check_;
  std::optional<ErrorOr<bool>> answer_;
  std::optional<base::WorkerThreads> thread_;  // last: joined before the rest goes
};

ErrorOr<void> require_lock(const CloudLockHold& hold) {
  if (!hold.holds()) return fail(cloud_lock_lost_error);
  return {};
}

CloudBackupProgress uploading_record(std::uint64_t completed, std::uint64_t total, std::uint64_t uploaded,
                                     std::uint64_t total_bytes) {
  CloudBackupProgress record;
  record.phase = "uploading";
  record.completed_files = completed;
  record.total_files = total;
  record.uploaded_bytes = uploaded;
  record.total_bytes = total_bytes;
  return record;
}

// What one pass of the upload sends and shows.
struct PassPlan {
  std::vector<CloudTransferItem> items;
  std::vector<TransferJob> jobs;
  std::vector<UploadedObject> sent;  // found stored, sent by this run
  std::uint64_t planned_bytes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t sent_bytes = 0;
};

PassPlan plan_pass(const TargetCheck& check, const EarlySent& sent, std::uint64_t manifest_size) {
  PassPlan plan;
  plan.planned_bytes = manifest_size;
  for (std::size_t i = 0; i < check.chunks.size(); ++i) {
    const LocalChunk& chunk = check.chunks[i];
    auto by_run = check.stored[i] ? sent.find(chunk.id) : sent.end();
    if (by_run != sent.end()) {
      plan.items.push_back({chunk.id, "uploaded", chunk.size});
      plan.sent.push_back({chunk.id, by_run->second});
      plan.planned_bytes += chunk.size;
      plan.sent_bytes += by_run->second;
    } else if (check.stored[i]) {
      plan.items.push_back({chunk.id, "skipped", chunk.size});
      ++plan.skipped;
    } else {
      plan.items.push_back({chunk.id, "pending", chunk.size});
      plan.planned_bytes += chunk.size;
      plan.jobs.push_back({chunk.id, chunk.path});
    }
  }
  // Chunks whose work files are gone come after the scanned ones: the list
  // shows them all in the order of their IDs.
  std::stable_sort(plan.items.begin(), plan.items.end(),
                   [](const CloudTransferItem& a, const CloudTransferItem& b) { return a.name < b.name; });
  plan.items.push_back({std::string(current_object_name), "pending", manifest_size});
  return plan;
}

// Passes until one's check stands once the lock is held: the first may take
// the reading beside the settle wait, which its own listing under the lock
// then confirms while the pass sends what the reading found missing; when
// something it found stored has gone meanwhile, the next pass reads afresh.
// The generation copy is made once; the manifest goes after the last pass.
ErrorOr<CloudBackupSummary> run_upload(const UploadRequest& request, const UploadPublisher* publisher) {
  const CloudLayout& layout = request.layout;
  CloudBackupWork& work = request.work;
  fs::path manifest_path = work.snapshot_folder() / "manifest.enc";
  TransferOptions options = default_transfer_options();
  TransferThrottle throttle = new_transfer_throttle(request.limit_mbps, layout.clock());
  EarlySent sent = request.sent_early ? *request.sent_early : EarlySent{};
  work.stored_chunks.insert(sent.begin(), sent.end());
  std::mutex stored_mutex;
  UploadContext context{throttle, layout, work.plan.slot_folder, &request.hold,
                        [&](const std::string& id, std::uint64_t size) {
                          std::lock_guard guard(stored_mutex);
                          work.stored_chunks.insert_or_assign(id, size);
                        }};
  std::optional<ErrorOr<TargetListing>> ahead;
  if (request.lookahead) ahead = request.lookahead->take(layout);
  std::optional<std::uint64_t> written;
  bool archived = false;

  for (;;) {
    TargetCheck check = TRY(check_target(request, std::exchange(ahead, std::nullopt)));
    Confirmation confirmation(request, check);
    std::error_code ec;
    std::uint64_t manifest_size = fs::file_size(manifest_path, ec);
    if (ec) return fail_without_code(ec.message());
    PassPlan plan = plan_pass(check, sent, manifest_size);
    const std::uint64_t total_files = check.chunks.size() + 1;
    const std::uint64_t done_before = plan.skipped + plan.sent.size();
    TransferTally tally{done_before, plan.sent_bytes, check.chunks.size(), plan.planned_bytes, std::nullopt};
    if (publisher) {
      tally.reporter = publisher->reporter;
      if (publisher->publish_items) publisher->publish_items(std::move(plan.items));
      report_cloud_progress(publisher->reporter,
                            uploading_record(done_before, total_files, plan.sent_bytes, plan.planned_bytes));
    }
    if (options.cancel_flag.load(std::memory_order_acquire)) return fail(backup_cancelled_error);

    if (request.generations > 0 && !archived) {
      TRY(require_lock(request.hold));
      written = TRY(archive_current_as_generation(layout, work.plan.slot_folder, work.plan.object_name,
                                                  work.manifest_fingerprint, work.snapshot.unchanged));
      archived = true;
    }
    std::vector<std::string> chunk_ids;
    for (const TransferJob& job : plan.jobs) chunk_ids.push_back(job.name);
    TRY(prepare_chunk_folders(layout, chunk_ids, request.concurrency));
    for (const UploadedObject& object : TRY(run_transfer_workers(plan.jobs, request.concurrency, options, context, tally)))
      sent[object.name] = object.bytes;
    if (!TRY(confirmation.wait())) continue;

    std::vector<UploadedObject> uploaded = std::move(plan.sent);
    for (const TransferJob& job : plan.jobs) uploaded.push_back({job.name, sent.at(job.name)});
    TRY(require_lock(request.hold));
    uploaded.push_back(TRY(send_manifest(TransferJob{work.plan.object_name, manifest_path}, options, context, tally)));

    std::uint64_t kept = 0;
    if (request.generations > 0) {
      TRY(require_lock(request.hold));
      kept = list_backup_generations(layout, work.plan.slot_folder, written, request.generations);
    }
    update_cloud_backup_metadata(layout, request.device.name, work.plan.slot_folder, work.project_folder_name,
                                 request.key, kept, uploaded_chunk_bytes(uploaded));
    if (publisher) {
      std::uint64_t bytes = 0;
      for (const UploadedObject& object : uploaded) bytes += object.bytes;
      report_cloud_progress(publisher->reporter, uploading_record(total_files, total_files, bytes, plan.planned_bytes));
    }
    return CloudBackupSummary{uploaded.size(), plan.skipped};
  }
}

}  // namespace

void TargetLookahead::read(const CloudLayout& layout, const CloudBackupWork& work) {
  layout_ = &layout;
  listing_ = read_target(layout, work, key_, concurrency_);
}

std::optional<ErrorOr<TargetListing>> TargetLookahead::take(const CloudLayout& layout) {
  if (layout_ != &layout) return std::nullopt;
  layout_ = nullptr;
  return std::exchange(listing_, std::nullopt);
}

ErrorOr<CloudBackupSummary> upload_cloud_backup_locked(const UploadRequest& request, const UploadPublisher& publisher) {
  return run_upload(request, &publisher);
}

ErrorOr<CloudBackupSummary> upload_cloud_backup_locked_scheduled(const UploadRequest& request) {
  return run_upload(request, nullptr);
}

}  // namespace corvane::cloud_backup
