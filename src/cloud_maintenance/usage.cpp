#include "cloud_maintenance/usage.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cloud_maintenance/reference_walk.hpp"
#include "core/log.hpp"

namespace corvane::cloud_maintenance {
namespace {

constexpr std::string_view log_target = "corvane::cloud_maintenance";

struct BackupGroup {
  const ListedBackup* first = nullptr;
  std::set<std::string> current;
  std::set<std::string> generations;
  std::uint64_t generation_count = 0;
  bool incomplete = false;
};

nlohmann::json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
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

  CloudUsage usage;
  for (const auto& [id, entry] : index.objects) usage.chunk_bytes += entry.size.value_or(0);
  for (const ListedBackup& backup : backups) usage.manifest_bytes += backup.entry.size.value_or(0);
  usage.file_count = index.objects.size() + backups.size();
  usage.total_bytes = usage.chunk_bytes + usage.manifest_bytes;

  std::vector<std::string> order;
  std::map<std::string, BackupGroup> groups;
  for (const ListedBackup& backup : backups) {
    auto [found, created] = groups.try_emplace(backup.project_key);
    BackupGroup& group = found->second;
    if (created) {
      group.first = &backup;
      order.push_back(backup.project_key);
    }
    if (backup.generation) ++group.generation_count;
    auto result = walk.results.find(manifest_path_text(backup));
    if (result == walk.results.end() || !result->second) {
      group.incomplete = true;
      continue;
    }
    auto& target = backup.generation ? group.generations : group.current;
    target.insert(result->second->begin(), result->second->end());
  }

  std::map<std::string, std::uint64_t> reference_counts;
  auto union_of = [](const BackupGroup& group) {
    std::set<std::string> all = group.current;
    all.insert(group.generations.begin(), group.generations.end());
    return all;
  };
  for (const auto& [project_key, group] : groups)
    for (const std::string& id : union_of(group)) ++reference_counts[id];

  bool any_incomplete = false;
  for (const std::string& project_key : order) {
    const BackupGroup& group = groups.at(project_key);
    BackupUsage backup{group.first->project_name, group.first->device_name, group.first->copy, group.generation_count};
    backup.incomplete = group.incomplete;
    any_incomplete = any_incomplete || group.incomplete;
    for (const std::string& id : union_of(group)) {
      auto object = index.objects.find(id);
      if (object == index.objects.end()) {
        ++backup.missing_chunks;
        continue;
      }
      std::uint64_t size = object->second.size.value_or(0);
      backup.referenced_bytes += size;
      if (reference_counts.at(id) == 1) {
        backup.exclusive_bytes += size;
        if (!group.current.contains(id)) backup.history_bytes += size;
      } else {
        backup.shared_bytes += size;
      }
    }
    if (!group.incomplete) {
      auto written = write_folder_meta(layout, group.first->project_path,
                                       {{"logical_bytes", std::to_string(backup.referenced_bytes)}});
      if (!written) log::warn(log_target, "failed to record the backup size: {}", written.error());
    }
    usage.backups.push_back(std::move(backup));
  }
  std::stable_sort(usage.backups.begin(), usage.backups.end(), [](const BackupUsage& a, const BackupUsage& b) {
    if (a.exclusive_bytes != b.exclusive_bytes) return a.exclusive_bytes > b.exclusive_bytes;
    if (a.folder != b.folder) return a.folder < b.folder;
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.copy < b.copy;
  });

  if (!any_incomplete) {
    usage.unreferenced_bytes = 0;
    usage.unreferenced_count = 0;
    for (const auto& [id, entry] : index.objects) {
      if (reference_counts.contains(id)) continue;
      ++*usage.unreferenced_count;
      *usage.unreferenced_bytes += entry.size.value_or(0);
    }
  }
  auto recorded =
      write_folder_meta(layout, key_folder_path(layout.key_id()), {{"chunk_bytes", std::to_string(usage.chunk_bytes)}});
  if (!recorded) log::warn(log_target, "failed to record the key folder size: {}", recorded.error());
  return usage;
}

}  // namespace corvane::cloud_maintenance
