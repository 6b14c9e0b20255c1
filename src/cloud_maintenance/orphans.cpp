/*
 * Finds stored chunk objects that no manifest references and deletes the ones the user confirmed.
 * Planning walks the key folder, picks candidates by name, size and age, and keeps each object's
 * handle with its size. OrphanScanMemory keeps a scan's objects under a mutex, per target and key.
 * Deletion plans afresh and takes only what both the new plan and the confirmed set contain, so a
 * stale scan alone cannot remove anything.
 */
#include "cloud_maintenance/orphans.hpp"

#include <algorithm>
#include <atomic>
#include <climits>

#include "cloud_maintenance/reference_walk.hpp"
#include "core/log.hpp"
#include "stored_data/cloud_tree.hpp"

namespace corvane::cloud_maintenance {
namespace {

constexpr std::string_view log_target = "corvane::cloud_maintenance";

bool plausible_size(const CloudEntry& entry) {
  return entry.size && *entry.size >= min_chunk_object_size && *entry.size <= max_chunk_object_size;
}

// A missing timestamp never counts as old. One ahead of now_ms gives age 0 instead of a negative
// age, so it passes only when the minimum is 0 or less.
bool old_enough(const CloudEntry& entry, std::int64_t now_ms, std::int64_t minimum_age_ms) {
  if (!entry.modified_ms) return false;
  return std::max<std::int64_t>(now_ms - *entry.modified_ms, 0) >= minimum_age_ms;
}

// The entries that may go: all of an unreferenced name; of a referenced
// name only copies of an impossible size beside one of a plausible size.
std::vector<CloudEntry> candidates_of(const std::string& id, const ChunkIndex& index,
                                      const std::set<std::string>& referenced) {
  // Copies holds the names that were listed more than once; any other name has its single entry in
  // objects.
  auto copies = index.copies.find(id);
  std::vector<CloudEntry> entries;
  if (copies == index.copies.end())
    entries.push_back(index.objects.at(id));
  else
    entries = copies->second;
  if (!referenced.contains(id)) return entries;
  // With no copy of a plausible size nothing may go, since one of the others could be all that is
  // left of a referenced chunk.
  if (std::none_of(entries.begin(), entries.end(), plausible_size)) return {};
  // What remains are copies whose known size is impossible. Of two copies sized 0 and 1,000 bytes
  // only the first is a candidate; one of unknown size is left alone.
  std::erase_if(entries, [](const CloudEntry& entry) { return !entry.size || plausible_size(entry); });
  return entries;
}

ErrorOr<OrphanPlan> plan(const CloudLayout& layout, const BackupKey& key, RefCache& cache, std::int64_t now_ms,
                         const ProgressSink& sink, std::int64_t minimum_age_ms) {
  make_progress_record(sink, "planning", "manifests", 0, 0);
  auto [backups, index, walk] = TRY(walk_key_folder(layout, key, cache, sink, "planning", ListingMode::Strict));
  // One unreadable manifest fails the whole plan: chunks that only it references would otherwise
  // look unreferenced and be deleted.
  for (const auto& [path, result] : walk.results)
    if (!result) return fail(codes::orphan_scan_incomplete, fmt::format("{}: {}", path, result.error()));

  std::vector<std::pair<OrphanObject, std::uint64_t>> found;
  OrphanPlan out;
  for (const auto& [id, object] : index.objects) {
    for (const CloudEntry& entry : candidates_of(id, index, walk.referenced)) {
      if (old_enough(entry, now_ms, minimum_age_ms))
        found.push_back({OrphanObject{entry.handle, id}, entry.size.value_or(0)});
      else
        ++out.summary.skipped_recent;
    }
  }
  // The pairs keep each size beside its object while sorting, by handle, then identifier. The loop
  // below then fills orphans and sizes in step, and deletion relies on the same index in both.
  std::sort(found.begin(), found.end());
  for (auto& [object, size] : found) {
    out.summary.bytes += size;
    out.orphans.push_back(std::move(object));
    out.sizes.push_back(size);
  }
  out.summary.count = out.orphans.size();
  return out;
}

// Another device may already judge a lock we no longer refresh stale.
void delete_orphan(const OrphanObject& orphan, CloudStore& store, const CloudLockHold& hold,
                   DeleteReportChannel& channel, std::atomic<bool>& stop) {
  // Asked anew for each object, as the lock can be lost midway. Stop is raised for the other
  // workers, and the failed report carries the busy error as the reason.
  if (!hold.holds()) {
    stop.store(true);
    channel.send(DeleteReport{orphan.id, DeleteReport::Kind::Failed, cloud_busy_error.text()});
    return;
  }
  delete_reporting(store, orphan.handle, orphan.id, channel, stop);
}

}  // namespace

nlohmann::json serialize_orphan_summary(const OrphanSummary& summary) {
  return {{"count", summary.count}, {"bytes", summary.bytes}, {"skipped_recent", summary.skipped_recent}};
}

ErrorOr<OrphanPlan> scan_orphans(const CloudLayout& layout, const BackupKey& key, RefCache& cache, std::int64_t now_ms,
                                 const ProgressSink& sink, std::int64_t minimum_age_ms) {
  auto planned = plan(layout, key, cache, now_ms, sink, minimum_age_ms);
  // Only a failure closes the progress here; after success the caller may still go on to the
  // deleting phase.
  if (!planned) emit_closing_record(sink, "planning", std::nullopt, planned.error());
  return planned;
}

void OrphanScanMemory::remember(const std::string& target, const std::string& key_id, const OrphanPlan& plan) {
  std::lock_guard guard(mutex_);
  // Replaces the set of the earlier scan instead of adding to it, so objects seen only by an older
  // scan are no longer confirmed.
  scans_[{target, key_id}] = std::set<OrphanObject>(plan.orphans.begin(), plan.orphans.end());
}

std::optional<std::set<OrphanObject>> OrphanScanMemory::recall(const std::string& target,
                                                               const std::string& key_id) const {
  std::lock_guard guard(mutex_);
  auto found = scans_.find({target, key_id});
  if (found == scans_.end()) return std::nullopt;
  // Returns a copy made under the mutex, so the caller can use it while another thread stores or
  // forgets a scan.
  return found->second;
}

void OrphanScanMemory::forget(const std::string& target, const std::string& key_id) {
  std::lock_guard guard(mutex_);
  scans_.erase({target, key_id});
}

ErrorOr<OrphanSummary> delete_orphans_locked(const CloudLayout& layout, const BackupKey& key, RefCache& cache,
                                             std::int64_t now_ms, const ProgressSink& sink,
                                             const std::set<OrphanObject>& confirmed, const CloudLockHold& hold) {
  // Objects are aged on the store's clock, which stamped them, where the
  // lock learnt it: a device clock hours ahead would take a backup's fresh
  // chunks for old leftovers.
  OrphanPlan planned = TRY(scan_orphans(layout, key, cache, hold.store_time_ms().value_or(now_ms), sink));
  std::vector<OrphanObject> orphans;
  OrphanSummary summary{.skipped_recent = planned.summary.skipped_recent};
  for (std::size_t i = 0; i < planned.orphans.size(); ++i) {
    // Handle and identifier must both match, so a copy stored since under another handle stays.
    if (!confirmed.contains(planned.orphans[i])) continue;
    orphans.push_back(planned.orphans[i]);
    summary.bytes += planned.sizes[i];
  }
  summary.count = orphans.size();

  auto report = [&](const DeleteProgress& record) {
    if (sink) sink(record);
  };
  DeleteProgress progress{.phase = "deleting", .total = orphans.size()};
  report(progress);
  // The workers share orphans without a lock: it is complete before they start and only read by
  // position.
  auto first_error = run_deletion_workers(
      orphans.size(), max_orphan_delete_workers,
      [&](std::size_t position, DeleteReportChannel& channel, std::atomic<bool>& stop) {
        delete_orphan(orphans[position], layout.store(), hold, channel, stop);
      },
      progress, report);
  if (first_error) return fail(*first_error);

  // The cap keeps the cast in range and lets the value be negated without overflow.
  auto delta = static_cast<std::int64_t>(std::min<std::uint64_t>(summary.bytes, INT64_MAX));
  // The objects are already gone, so a size that cannot be recorded is logged and the deletion
  // still succeeds.
  if (auto recorded = add_key_folder_bytes(layout, -delta); !recorded)
    log::warn(log_target, "failed to record the key folder size: {}", recorded.error());
  return summary;
}

}  // namespace corvane::cloud_maintenance
