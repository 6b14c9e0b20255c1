/*
 * Measures a key folder and compares which projects are backed up under two keys. Sizes and counts
 * come from listings, without opening a manifest or chunk. The project maps that
 * key_migration_status compares have the form key_backup_status returns: project identifier to
 * device name.
 */
#include "cloud_maintenance/key_folders.hpp"

#include <algorithm>

#include "cloud_maintenance/reference_walk.hpp"
#include "stored_data/cloud_tree.hpp"

namespace corvane::cloud_maintenance {

nlohmann::json to_json_value(const KeyFolderMeasurement& measurement) {
  return {{"chunk_bytes", measurement.chunk_bytes},
          {"chunk_count", measurement.chunk_count},
          {"manifest_bytes", measurement.manifest_bytes},
          {"manifest_count", measurement.manifest_count}};
}

nlohmann::json to_json_value(const KeyMigrationStatus& status) {
  return {{"total", status.total}, {"covered", status.covered}, {"missing", status.missing}};
}

// Builds the folder name and parses it back, so what passes is exactly what the key parser
// accepts.
ErrorOr<void> check_key_folder_id(std::string_view backup_id) {
  if (!parse_key_id(key_folder_name(backup_id))) return fail(invalid_backup_id_error);
  return {};
}

ErrorOr<KeyFolderMeasurement> measure_key_folder(const CloudLayout& layout, const ProgressSink& sink) {
  make_progress_record(sink, "verifying", "manifests", 0, 0);
  // The lambda confines the early returns of TRY, so the closing record below is sent after a
  // failure as well as a success.
  auto measured = [&]() -> ErrorOr<KeyFolderMeasurement> {
    auto backups = TRY(list_key_folder_backups(layout, std::nullopt));
    auto index = TRY(list_chunk_index(layout, sink, "verifying"));
    KeyFolderMeasurement out;
    // A chunk name counts once here even if it was listed twice. An entry without a size adds 0
    // bytes but still counts as an object.
    for (const auto& [id, entry] : index.objects) out.chunk_bytes += entry.size.value_or(0);
    out.chunk_count = index.objects.size();
    for (const ListedBackup& backup : backups) out.manifest_bytes += backup.entry.size.value_or(0);
    out.manifest_count = backups.size();
    return out;
  }();
  emit_closing_record(sink, "verifying", "done", measured ? std::nullopt : std::optional(measured.error()));
  return measured;
}

ErrorOr<std::map<std::string, std::string>> key_backup_status(const CloudLayout& layout) {
  std::map<std::string, std::string> projects;
  const std::string& key_id = layout.key_id();
  for (const CloudEntry& device : TRY(list_folder_without_meta(layout, devices_folder_path(key_id)))) {
    auto device_id = parse_device_id(device.name);
    if (!device.is_folder || !device_id) continue;
    CloudProps meta = TRY(read_folder_meta(layout, device));
    std::string name = meta.contains("name") ? meta.at("name") : std::string();
    CloudPath device_path = device_folder_path(key_id, *device_id);
    for (const CloudEntry& project : TRY(list_folder_without_meta(layout, device_path))) {
      auto id = parse_project_folder_id(project.name);
      // A project already found under an earlier device is skipped before its folder is listed,
      // which saves a request and keeps the first device's name.
      if (!project.is_folder || !id || projects.contains(id->project_id)) continue;
      auto objects = TRY(list_folder_without_meta(layout, cloud_path_push(device_path, project.name)));
      // Both size bounds are inclusive, and a "current" listed without a size does not count as a
      // backup.
      bool backed_up = std::any_of(objects.begin(), objects.end(), [](const CloudEntry& object) {
        return !object.is_folder && object.name == "current" && object.size &&
               *object.size >= min_manifest_object_size && *object.size <= max_manifest_object_size;
      });
      if (backed_up) projects.emplace(id->project_id, name);
    }
  }
  return projects;
}

// With examined holding a, b and c and current holding b and d, missing is a and c, total is 3 and
// covered is 1. A project found only in current, such as d, changes nothing.
KeyMigrationStatus key_migration_status(const std::map<std::string, std::string>& examined,
                                        const std::map<std::string, std::string>& current) {
  KeyMigrationStatus status;
  status.missing = set_difference_keys(examined, current);
  status.total = examined.size();
  status.covered = status.total - status.missing.size();
  return status;
}

}  // namespace corvane::cloud_maintenance
