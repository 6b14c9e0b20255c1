/*
 * Maps a project's settings file to a ProjectSettingsFile and back, and joins its excluded
 * patterns with the application's. ProjectSettingsRecord gives the generic load functions its
 * parse step, which has one reader per key, and encode writes the same keys. The two must stay in
 * step in key names and value kinds, or a saved file will not read back as it was. Some loaders
 * return errors, while load_project_settings hands back a plain value.
 */
#include "core/project_settings.hpp"

#include "core/settings.hpp"
#include "core/settings_accessors.hpp"

#include <algorithm>

namespace corvane {
namespace {

using json::Field;
using json::Value;

ErrorOr<SavepointMark> read_mark(const Value& value) {
  SavepointMark mark;
  TRY(value.fields("struct SavepointMark",
                   {
                       {"kind", false, [&](const Value& v) -> ErrorOr<void> {
                          mark.kind = TRY(json::read_nullable(v, [](const Value& x) { return x.string(); }));
                          return {};
                        }},
                       {"note", false, [&](const Value& v) -> ErrorOr<void> { mark.note = TRY(v.string()); return {}; }},
                   }));
  return mark;
}

// A JSON object read as a map; a key given twice keeps its last value.
template <typename T, typename F>
ErrorOr<std::map<std::string, T>> read_map(const Value& value, std::string_view text, F&& read_value) {
  // Null is refused here too, so an empty map has to be stored as {}.
  if (value.node().kind != json::Kind::Object) return fail(value.invalid_type("a map"));
  std::map<std::string, T> out;
  // Assigning through out[key] lets the later duplicate win: {"a":1,"a":2} gives 2 for a. One
  // unreadable member fails the whole map.
  for (const auto& [key, member] : value.node().members) out[key] = TRY(read_value(Value(member, text)));
  return out;
}

}  // namespace

ErrorOr<ProjectSettingsFile> ProjectSettingsRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [&](const Value& root) -> ErrorOr<ProjectSettingsFile> {
    // The readers assign into this object, so a key whose reader does not run keeps the member's
    // default value.
    ProjectSettingsFile file;
    TRY(root.fields(
        "struct ProjectSettingsFile",
        {
            {"auto_savepoint", false, [&](const Value& v) -> ErrorOr<void> {
               file.auto_savepoint = TRY(json::read_nullable(v, [](const Value& x) { return x.boolean(); }));
               return {};
             }},
            {"cloud_backup_copy", false, [&](const Value& v) -> ErrorOr<void> {
               file.cloud_backup_copy = TRY(json::read_nullable(v, [](const Value& x) { return x.u32(); }));
               return {};
             }},
            {"excluded_patterns", false, [&](const Value& v) -> ErrorOr<void> {
               file.excluded_patterns = TRY(v.list([](const Value& x) { return x.string(); }));
               return {};
             }},
            {"cloud_backup_schedules", false, [&](const Value& v) -> ErrorOr<void> {
               file.cloud_backup_schedules = TRY(v.list(read_cloud_schedule_config));
               return {};
             }},
            {"cloud_last_saved", false, [&](const Value& v) -> ErrorOr<void> {
               file.cloud_last_saved = TRY(read_map<std::uint64_t>(v, bytes, [](const Value& x) { return x.u64(); }));
               return {};
             }},
            {"savepoint_marks", false, [&](const Value& v) -> ErrorOr<void> {
               file.savepoint_marks = TRY(read_map<SavepointMark>(v, bytes, read_mark));
               return {};
             }},
        }));
    return file;
  });
}

nlohmann::ordered_json ProjectSettingsRecord::encode(const ProjectSettingsFile& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An unset option is written as null, which keeps it apart from a stored false.
  out["auto_savepoint"] = record.auto_savepoint ? nlohmann::ordered_json(*record.auto_savepoint) : nullptr;
  out["cloud_backup_copy"] = record.cloud_backup_copy ? nlohmann::ordered_json(*record.cloud_backup_copy) : nullptr;
  out["excluded_patterns"] = record.excluded_patterns;
  // Started as an array so that an empty list is stored as [] and not as null.
  auto schedules = nlohmann::ordered_json::array();
  for (const auto& config : record.cloud_backup_schedules) schedules.push_back(cloud_schedule_config_json(config));
  out["cloud_backup_schedules"] = std::move(schedules);
  // Started as an object because an empty map would otherwise be stored as null, which read_map
  // refuses.
  auto saved = nlohmann::ordered_json::object();
  for (const auto& [plugin, time] : record.cloud_last_saved) saved[plugin] = time;
  out["cloud_last_saved"] = std::move(saved);
  auto marks = nlohmann::ordered_json::object();
  // nlohmann takes a braced list of pairs that each begin with a string as an object, so each mark
  // becomes an object with the keys kind and note.
  for (const auto& [hash, mark] : record.savepoint_marks)
    marks[hash] = {{"kind", mark.kind ? nlohmann::ordered_json(*mark.kind) : nullptr}, {"note", mark.note}};
  out["savepoint_marks"] = std::move(marks);
  return out;
}

std::filesystem::path project_settings_path(const std::filesystem::path& project) {
  // validate_relative_path refuses paths that start with .corvane, so a path that passed it cannot
  // name this file.
  return project / ".corvane" / "settings.json";
}

ErrorOr<std::optional<ProjectSettingsFile>> parse_project_settings_file(const std::filesystem::path& file) {
  return read_json_file<ProjectSettingsRecord>(file);
}

ErrorOr<LoadedJson<ProjectSettingsFile>> load_project_settings_with_backup(const std::filesystem::path& file) {
  return load_json_with_backup<ProjectSettingsRecord>(file);
}

ProjectSettingsFile load_project_settings(const std::filesystem::path& file) {
  // The result has no room for an error, so a caller that must notice a failed read needs one of
  // the two loaders above.
  return load_json_or_default<ProjectSettingsRecord>(file);
}

std::vector<std::string> project_excluded_patterns(const std::filesystem::path& file) {
  return load_project_settings(file).excluded_patterns;
}

std::vector<std::string> effective_excluded_patterns(const std::filesystem::path& app_settings_path,
                                                     const std::filesystem::path& project) {
  // The application's patterns come first and duplicates stay: a and b, joined with the project's
  // b, give a, b, b.
  auto patterns = load_excluded_patterns(app_settings_path);
  auto own = project_excluded_patterns(project_settings_path(project));
  patterns.insert(patterns.end(), own.begin(), own.end());
  return patterns;
}

void remove_list_entry(std::vector<CloudScheduleConfig>& list, std::string_view plugin_name) {
  // Drops every entry with exactly this name; without a match the list stays as it was.
  std::erase_if(list, [&](const CloudScheduleConfig& config) { return config.plugin_name == plugin_name; });
}

}  // namespace corvane
