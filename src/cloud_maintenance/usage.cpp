/*
 * Turns a listing of a key folder and the references read from its manifests into storage figures
 * per backup and for the folder as a whole. Manifests are grouped by project folder, and each
 * chunk is counted once per group that references it. Those counts then split a group's bytes into
 * exclusive and shared, and show which stored chunks no manifest needs. A manifest that could not
 * be read marks its group incomplete, which withholds that group's recorded size and the folder's
 * unreferenced totals, while the other figures are still returned.
 */
#include "cloud_maintenance/usage.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cloud_maintenance/reference_walk.hpp"
#include "core/log.hpp"

namespace corvane::cloud_maintenance {
namespace {

constexpr std::string_view log_target = "corvane::cloud_maintenance";

// The sets keep a chunk referenced by several manifests of one project from being counted twice.
// `first` points into the vector given to group_backups, so that vector must outlive the group and
// must not reallocate.
struct BackupGroup {
  const ListedBackup* first = nullptr;
  std::set<std::string> current;
  std::set<std::string> generations;
  std::uint64_t generation_count = 0;
  bool incomplete = false;
};

// Null says the figure could not be determined, which a reader must be able to tell from a
// measured 0.
nlohmann::json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// What the key folder holds, before any backup is looked at.
CloudUsage stored_totals(const ChunkIndex& index, const std::vector<ListedBackup>& backups) {
  CloudUsage usage;
  // An object listed without a size adds 0 bytes here but still counts as a file below.
  for (const auto& [id, entry] : index.objects) usage.chunk_bytes += entry.size.value_or(0);
  for (const ListedBackup& backup : backups) usage.manifest_bytes += backup.entry.size.value_or(0);
  usage.file_count = index.objects.size() + backups.size();
  usage.total_bytes = usage.chunk_bytes + usage.manifest_bytes;
  return usage;
}

// One group per project copy, in the order the listing first names them.
struct BackupGroups {
  // The map iterates by key, so the listing order is kept here; it is what the final stable sort
  // falls back on for full ties.
  std::vector<std::string> order;
  std::map<std::string, BackupGroup> groups;
};

BackupGroups group_backups(const std::vector<ListedBackup>& backups, const WalkResult& walk) {
  BackupGroups grouped;
  for (const ListedBackup& backup : backups) {
    auto [found, created] = grouped.groups.try_emplace(backup.project_key);
    BackupGroup& group = found->second;
    if (created) {
      group.first = &backup;
      grouped.order.push_back(backup.project_key);
    }
    // Counted before the references are looked up, so a generation whose manifest cannot be read
    // is still reported as one.
    if (backup.generation) ++group.generation_count;
    auto result = walk.results.find(manifest_path_text(backup));
    // The group keeps what its other manifests reference, so its figures are then a lower bound on
    // what it references.
    if (result == walk.results.end() || !result->second) {
      group.incomplete = true;
      continue;
    }
    auto& target = backup.generation ? group.generations : group.current;
    target.insert(result->second->begin(), result->second->end());
  }
  return grouped;
}

// A chunk held by both the current manifest and a generation appears once, so its size is added
// once.
std::set<std::string> union_of(const BackupGroup& group) {
  std::set<std::string> all = group.current;
  all.insert(group.generations.begin(), group.generations.end());
  return all;
}

// Chunk ID to the number of project copies referencing it.
using ReferenceCounts = std::map<std::string, std::uint64_t>;

// Counts groups, not manifests: a chunk in the current manifest and three generations of one
// project has count 1, and 2 once another project references it too.
ReferenceCounts count_references(const BackupGroups& grouped) {
  ReferenceCounts reference_counts;
  for (const auto& [project_key, group] : grouped.groups)
    for (const std::string& id : union_of(group)) ++reference_counts[id];
  return reference_counts;
}

BackupUsage usage_of(const BackupGroup& group, const ChunkIndex& index, const ReferenceCounts& reference_counts) {
  // Fills the first four fields by position, so this list must follow the declaration order of
  // BackupUsage.
  BackupUsage backup{group.first->project_name, group.first->device_name, group.first->copy, group.generation_count};
  backup.incomplete = group.incomplete;
  for (const std::string& id : union_of(group)) {
    // A referenced chunk that is not stored has no size to add, so it shows up only in
    // `missing_chunks`.
    auto object = index.objects.find(id);
    if (object == index.objects.end()) {
      ++backup.missing_chunks;
      continue;
    }
    std::uint64_t size = object->second.size.value_or(0);
    backup.referenced_bytes += size;
    // A 100-byte chunk that only this project references adds 100 to exclusive, and also 100 to
    // history if the current manifest lacks it. With a second project the count is 2 and each of
    // them reports 100 as shared. History is therefore always part of exclusive, and exclusive
    // plus shared equals referenced.
    if (reference_counts.at(id) == 1) {
      backup.exclusive_bytes += size;
      if (!group.current.contains(id)) backup.history_bytes += size;
    } else {
      backup.shared_bytes += size;
    }
  }
  return backup;
}

void sort_largest_first(std::vector<BackupUsage>& backups) {
  std::stable_sort(backups.begin(), backups.end(), [](const BackupUsage& a, const BackupUsage& b) {
    if (a.exclusive_bytes != b.exclusive_bytes) return a.exclusive_bytes > b.exclusive_bytes;
    if (a.folder != b.folder) return a.folder < b.folder;
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.copy < b.copy;
  });
}

// Only a walk that read every manifest can tell a chunk nothing references.
void count_unreferenced(CloudUsage& usage, const ChunkIndex& index, const ReferenceCounts& reference_counts) {
  // Sets both optionals before the loop dereferences them; from here on 0 means that nothing is
  // unreferenced, not that it is unknown.
  usage.unreferenced_bytes = 0;
  usage.unreferenced_count = 0;
  for (const auto& [id, entry] : index.objects) {
    if (reference_counts.contains(id)) continue;
    ++*usage.unreferenced_count;
    *usage.unreferenced_bytes += entry.size.value_or(0);
  }
}

}  // namespace

nlohmann::json serialize_backup_usage(const BackupUsage& usage) {
  return {{"folder", usage.folder},
          {"device_name", usage.device_name},
          {"copy", usage.copy},
          {"generations", usage.generations},
          {"referenced_bytes", usage.referenced_bytes},
          {"exclusive_bytes", usage.exclusive_bytes},
          {"shared_bytes", usage.shared_bytes},
          {"history_bytes", usage.history_bytes},
          {"missing_chunks", usage.missing_chunks},
          {"incomplete", usage.incomplete}};
}

nlohmann::json to_json_value(const CloudUsage& usage) {
  nlohmann::json backups = nlohmann::json::array();
  for (const BackupUsage& backup : usage.backups) backups.push_back(serialize_backup_usage(backup));
  return {{"total_bytes", usage.total_bytes},
          {"file_count", usage.file_count},
          {"manifest_bytes", usage.manifest_bytes},
          {"chunk_bytes", usage.chunk_bytes},
          {"unreferenced_bytes", optional_number(usage.unreferenced_bytes)},
          {"unreferenced_count", optional_number(usage.unreferenced_count)},
          {"backups", std::move(backups)}};
}

ErrorOr<CloudUsage> compute_cloud_usage(const CloudLayout& layout, const BackupKey& key, const ProgressSink& sink,
                                        RefCache& cache) {
  make_progress_record(sink, "verifying", "manifests", 0, 0);
  auto backups = TRY(list_key_folder_backups(layout, key));
  auto index = TRY(list_chunk_index(layout, sink, "verifying"));
  WalkResult walk = walk_manifest_references(layout, key, backups, index, cache, sink, "verifying");

  CloudUsage usage = stored_totals(index, backups);
  const BackupGroups grouped = group_backups(backups, walk);
  // Needs every group finished first: usage_of looks up each of its chunks here with at(), and a
  // partial count would make shared chunks look exclusive.
  const ReferenceCounts reference_counts = count_references(grouped);
  bool any_incomplete = false;
  for (const std::string& project_key : grouped.order) {
    const BackupGroup& group = grouped.groups.at(project_key);
    BackupUsage backup = usage_of(group, index, reference_counts);
    any_incomplete = any_incomplete || group.incomplete;
    // The sum of an incomplete group may be too low, so it is not written. A failed write is only
    // logged, since the computed figures do not depend on it.
    if (!group.incomplete) {
      auto written = write_folder_meta(layout, group.first->project_path,
                                       {{"logical_bytes", std::to_string(backup.referenced_bytes)}});
      if (!written) log::warn(log_target, "failed to record the backup size: {}", written.error());
    }
    usage.backups.push_back(std::move(backup));
  }
  sort_largest_first(usage.backups);

  if (!any_incomplete) count_unreferenced(usage, index, reference_counts);
  // This total comes from the object listing rather than from manifests, so it is recorded even
  // when some backup is incomplete.
  auto recorded =
      write_folder_meta(layout, key_folder_path(layout.key_id()), {{"chunk_bytes", std::to_string(usage.chunk_bytes)}});
  if (!recorded) log::warn(log_target, "failed to record the key folder size: {}", recorded.error());
  return usage;
}

}  // namespace corvane::cloud_maintenance
