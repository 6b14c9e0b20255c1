#include "cloud_backup/upload.hpp"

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
  if (ec) return fail(ec.message());
  std::vector<std::pair<std::string, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    entries.emplace_back(base::lossy_utf8(it->path().filename().string()), it->path());
  }
  if (ec) return fail(ec.message());
  std::sort(entries.begin(), entries.end());
  std::vector<LocalChunk> chunks;
  for (auto& [name, path] : entries) {
    if (name.size() < 4 || !name.ends_with(".bin")) return fail(codes::invalid_backup_chunk, "invalid encrypted chunk file");
    if (name.size() != 68 || !eb::is_chunk_id_text(std::string_view(name).substr(0, 64)))
      return fail(codes::invalid_backup_chunk, "invalid encrypted chunk ID");
    std::string id = name.substr(0, 64);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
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

struct TargetCheck {
  std::vector<LocalChunk> chunks;
  std::vector<bool> stored;
};

// Which local chunks the target holds, and whether it holds everything the
// new manifest references. A referenced object that only the target was to
// hold and that is missing there makes the snapshot be built once more
// without counting on it; still missing after that, the upload fails before
// writing anything.
ErrorOr<TargetCheck> check_target(const UploadRequest& request) {
  const CloudLayout& layout = request.layout;
  std::optional<ErrorOr<TargetListing>> ahead;
  if (request.lookahead) ahead = request.lookahead->take(layout);
  for (int attempt = 0;; ++attempt) {
    ErrorOr<TargetListing> read = attempt == 0 && ahead
                                      ? std::move(*ahead)
                                      : read_target(layout, request.work, request.key, request.concurrency);
    if (!read) return fail(std::move(read).error());
    const TargetListing& listing = *read;
    TargetCheck check;
    check.chunks = listing.chunks;
    const ManifestReferences& references = listing.references;
    std::set<std::string> local;
    for (const LocalChunk& chunk : check.chunks) local.insert(chunk.id);
    auto present = [&](const std::string& id, std::optional<std::uint64_t> size) {
      auto found = listing.locations.find(id);
      return found != listing.locations.end() &&
             std::any_of(found->second.begin(), found->second.end(),
                         [&](const CloudEntry& entry) {
                           return chunk_entry_present(entry, size) && !request.broken_copies.contains(entry.handle);
                         });
    };
    for (const LocalChunk& chunk : check.chunks) check.stored.push_back(present(chunk.id, chunk.size));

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

ErrorOr<void> require_lock(const CloudLockHold& hold) {
  if (!hold.holds()) return fail(std::string(cloud_lock_lost_error));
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

std::optional<std::uint64_t> sent_by_this_run(const UploadRequest& request, const std::string& id) {
  if (!request.sent_early) return std::nullopt;
  auto found = request.sent_early->find(id);
  if (found == request.sent_early->end()) return std::nullopt;
  return found->second;
}

ErrorOr<CloudBackupSummary> run_upload(const UploadRequest& request, const UploadPublisher* publisher) {
  const CloudLayout& layout = request.layout;
  CloudBackupWork& work = request.work;
  TargetCheck check = TRY(check_target(request));

  fs::path manifest_path = work.snapshot_folder() / "manifest.enc";
  std::error_code ec;
  std::uint64_t manifest_size = fs::file_size(manifest_path, ec);
  if (ec) return fail(ec.message());

  std::vector<CloudTransferItem> items;
  std::vector<TransferJob> jobs;
  std::vector<UploadedObject> sent_early;
  std::uint64_t planned_bytes = manifest_size;
  std::uint64_t skipped = 0;
  std::uint64_t early_bytes = 0;
  for (std::size_t i = 0; i < check.chunks.size(); ++i) {
    const LocalChunk& chunk = check.chunks[i];
    if (auto early = check.stored[i] ? sent_by_this_run(request, chunk.id) : std::nullopt) {
      items.push_back({chunk.id, "uploaded", chunk.size});
      sent_early.push_back({chunk.id, *early});
      planned_bytes += chunk.size;
      early_bytes += *early;
      continue;
    }
    if (check.stored[i]) {
      items.push_back({chunk.id, "skipped", chunk.size});
      ++skipped;
      continue;
    }
    items.push_back({chunk.id, "pending", chunk.size});
    planned_bytes += chunk.size;
    jobs.push_back({chunk.id, chunk.path});
  }
  items.push_back({std::string(current_object_name), "pending", manifest_size});
  const std::uint64_t total_files = check.chunks.size() + 1;

  const std::uint64_t done_early = skipped + sent_early.size();
  TransferTally tally{done_early, early_bytes, check.chunks.size(), planned_bytes, std::nullopt};
  if (publisher) {
    tally.reporter = publisher->reporter;
    if (publisher->publish_items) publisher->publish_items(std::move(items));
    report_cloud_progress(publisher->reporter, uploading_record(done_early, total_files, early_bytes, planned_bytes));
  }

  TransferOptions options = default_transfer_options();
  if (options.cancel_flag.load(std::memory_order_acquire)) return fail(std::string(backup_cancelled_error));

  std::optional<std::uint64_t> written;
  if (request.generations > 0) {
    TRY(require_lock(request.hold));
    written = TRY(archive_current_as_generation(layout, work.plan.slot_folder, work.plan.object_name,
                                                work.manifest_fingerprint, work.snapshot.unchanged));
  }

  std::vector<std::string> chunk_ids;
  for (const TransferJob& job : jobs) chunk_ids.push_back(job.name);
  TRY(prepare_chunk_folders(layout, chunk_ids, request.concurrency));

  TransferThrottle throttle = new_transfer_throttle(request.limit_mbps, layout.clock());
  UploadContext context{throttle, layout, work.plan.slot_folder};
  auto pooled = TRY(run_transfer_workers(jobs, TransferJob{work.plan.object_name, manifest_path},
                                         request.concurrency, options, context, tally,
                                         [&] { return require_lock(request.hold); }));
  std::vector<UploadedObject> uploaded = std::move(sent_early);
  std::move(pooled.begin(), pooled.end(), std::back_inserter(uploaded));

  std::uint64_t kept = 0;
  if (request.generations > 0) {
    TRY(require_lock(request.hold));
    kept = list_backup_generations(layout, work.plan.slot_folder, written, request.generations);
  }
  update_cloud_backup_metadata(layout, request.device.name, work.plan.slot_folder, work.project_folder_name,
                               request.key, kept, uploaded_chunk_bytes(uploaded));

  if (publisher) {
    std::uint64_t sent = 0;
    for (const UploadedObject& object : uploaded) sent += object.bytes;
    report_cloud_progress(publisher->reporter, uploading_record(total_files, total_files, sent, planned_bytes));
  }
  return CloudBackupSummary{uploaded.size(), skipped};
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
