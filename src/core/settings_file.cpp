/*
 * Translates the application's settings between JSON text and SettingsFile, and supplies the
 * defaults. Reading starts from a default record and lets each key found overwrite its member;
 * nested objects and lists go through small readers that report failure with TRY, so one bad value
 * fails the whole read instead of being skipped. Encoding builds ordered JSON with matching helper
 * functions, which makes the key names and variant texts a contract between the two halves. The
 * load and save functions at the end hand SettingsRecord to the generic JSON file templates.
 */
#include "core/settings_file.hpp"

#include "base/white_space.hpp"

#include <unordered_set>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::field;
using json::read_bool;
using json::read_optional_string;
using json::read_string;
using json::read_u32;
using json::read_u64;
using json::Value;

ErrorOr<fs::path> read_path(const Value& value) { return fs::path(TRY(value.string())); }

ErrorOr<std::vector<std::string>> read_strings(const Value& value) { return value.list(read_string); }

// Width and height must be present; without "maximized" the member keeps the value WindowState
// gives it.
ErrorOr<WindowState> read_window_state(const Value& value) {
  WindowState state;
  TRY(value.fields("struct WindowState", {
                                             field("width", true, state.width, read_u32),
                                             field("height", true, state.height, read_u32),
                                             field("maximized", false, state.maximized, read_bool),
                                         }));
  return state;
}

// The texts are matched exactly, including case. They must stay equal to those
// SettingsRecord::encode writes, or a saved choice makes the next read of the file fail.
ErrorOr<CloseBehavior> read_close_behavior(const Value& value) {
  auto text = TRY(value.string());
  if (text == "exit") return CloseBehavior::Exit;
  if (text == "minimize_to_tray") return CloseBehavior::MinimizeToTray;
  return fail(value.error(fmt::format("unknown variant `{}`, expected `exit` or `minimize_to_tray`", text)));
}

// All five keys are required, so a schedule that lacks one fails the read of the whole settings
// file. The interval is taken as stored; no range is applied here.
ErrorOr<CloudBackupSchedule> read_schedule(const Value& value) {
  CloudBackupSchedule schedule;
  TRY(value.fields("struct CloudBackupSchedule", {
                                                     field("project_path", true, schedule.project_path, read_string),
                                                     field("plugin_name", true, schedule.plugin_name, read_string),
                                                     field("key_file", true, schedule.key_file, deserialize_backup_key_file),
                                                     field("interval_minutes", true, schedule.interval_minutes, read_u32),
                                                     field("next_backup_at", true, schedule.next_backup_at, read_u64),
                                                 }));
  return schedule;
}

ErrorOr<TrustedRemote> read_trusted_remote(const Value& value) {
  TrustedRemote remote;
  TRY(value.fields("struct TrustedRemote", {
                                               field("project_path", true, remote.project_path, read_string),
                                               field("remote_url", true, remote.remote_url, read_string),
                                           }));
  return remote;
}

// The identity's own reader works on a plain JSON tree, which cannot see a
// repeated key; inside settings.json the strict rules apply to it as well.
ErrorOr<ProjectDirectoryIdentity> read_identity(const Value& value) {
  ProjectDirectoryIdentity identity;
  TRY(value.fields("struct ProjectDirectoryIdentity", {
                                                          field("canonical", true, identity.canonical, read_path),
                                                          field("volume", true, identity.volume, read_u64),
                                                          field("file_id", true, identity.file_id, read_u64),
                                                      }));
  return identity;
}

// Reads one entry of a deletion record, a two-element array. The order carries the meaning:
// deletion_record_json writes the managed path first and the staged path second.
ErrorOr<std::pair<fs::path, fs::path>> read_entry(const Value& value) {
  auto items = TRY(value.items());
  // The length is checked before indexing, so a shorter array gives an error rather than an access
  // past its end. A longer one is refused too: three paths give "invalid length 3".
  if (items.size() != 2) return fail(value.error(fmt::format("invalid length {}, expected a pair of paths", items.size())));
  // Each part is read into a local first: a TRY that returns from inside a
  // braced initializer skips the destructors of the parts already built.
  auto from = TRY(read_path(items[0]));
  auto to = TRY(read_path(items[1]));
  return std::pair{std::move(from), std::move(to)};
}

// Every key is required, "committed" included, so a record without it is refused rather than given
// a default.
ErrorOr<DeletionRecord> read_deletion_record(const Value& value) {
  DeletionRecord record;
  auto read_entries = [](const Value& v) { return v.list(read_entry); };
  TRY(value.fields("struct DeletionRecord", {
                                                field("id", true, record.id, read_string),
                                                field("project", true, record.project, read_path),
                                                field("identity", true, record.identity, read_identity),
                                                field("entries", true, record.entries, read_entries),
                                                field("committed", true, record.committed, read_bool),
                                            }));
  return record;
}

// Writes an absent value as null, so the key still appears in the file. The nullable readers in
// read_settings_file turn that null back into an empty optional.
nlohmann::ordered_json optional_json(const auto& value, auto&& encode) {
  if (!value) return nullptr;
  return encode(*value);
}

nlohmann::ordered_json window_state_json(const WindowState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["width"] = state.width;
  out["height"] = state.height;
  out["maximized"] = state.maximized;
  return out;
}

nlohmann::ordered_json schedule_json(const CloudBackupSchedule& schedule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["project_path"] = schedule.project_path;
  out["plugin_name"] = schedule.plugin_name;
  // Must stay the counterpart of deserialize_backup_key_file, which read_schedule uses for this
  // key.
  out["key_file"] = serialize_backup_key_file(schedule.key_file);
  out["interval_minutes"] = schedule.interval_minutes;
  out["next_backup_at"] = schedule.next_backup_at;
  return out;
}

nlohmann::ordered_json deletion_record_json(const DeletionRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["project"] = record.project.native();
  // This goes through the identity type's own JSON conversion, whereas reading uses read_identity
  // above. A key renamed in only one of them would make stored records unreadable.
  out["identity"] = record.identity;
  auto entries = nlohmann::ordered_json::array();
  // `entries` is already an array, so each braced pair is appended as one nested array such as
  // ["a/x", "b/y"], the shape read_entry expects.
  for (const auto& [managed, staged] : record.entries) entries.push_back({managed.native(), staged.native()});
  out["entries"] = std::move(entries);
  out["committed"] = record.committed;
  return out;
}

template <typename T, typename Encode>
nlohmann::ordered_json list_json(const std::vector<T>& items, Encode encode) {
  // Starting from an explicit array makes an empty vector come out as [], where a
  // default-constructed JSON value would be null.
  auto out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace

std::vector<std::string> default_excluded_patterns() { return {"<hidden>", "*.tmp", "Thumbs.db"}; }

// Also the starting point of read_settings_file, so these patterns apply when the file has no
// "excluded_patterns" key. A list that is present replaces them, even an empty one.
SettingsFile default_settings_file() {
  SettingsFile settings;
  settings.excluded_patterns = default_excluded_patterns();
  return settings;
}

// Unlike the readers above, this one and its encoder below have external linkage. A config carries
// no project path, next time or key file, which sets it apart from CloudBackupSchedule.
ErrorOr<CloudScheduleConfig> read_cloud_schedule_config(const Value& value) {
  CloudScheduleConfig config;
  TRY(value.fields("struct CloudScheduleConfig", {
                                                     field("plugin_name", true, config.plugin_name, read_string),
                                                     field("interval_minutes", true, config.interval_minutes, read_u32),
                                                 }));
  return config;
}

nlohmann::ordered_json cloud_schedule_config_json(const CloudScheduleConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["plugin_name"] = config.plugin_name;
  out["interval_minutes"] = config.interval_minutes;
  return out;
}

ErrorOr<SettingsFile> read_settings_file(std::string_view text) {
  return json::read_record(text, [](const Value& root) -> ErrorOr<SettingsFile> {
    // Members whose keys are absent keep these values, so the text {} yields exactly the defaults.
    SettingsFile s = default_settings_file();
    // These wrappers accept null as "no value" and pass anything else on to the strict reader, so
    // null is fine for the window state while a malformed object still fails.
    auto read_window = [](const Value& v) { return json::read_nullable(v, read_window_state); };
    auto read_close = [](const Value& v) { return json::read_nullable(v, read_close_behavior); };
    // Accepts a value of any shape and keeps it as a plain JSON tree; only null counts as absent.
    auto read_any = [](const Value& v) -> ErrorOr<std::optional<nlohmann::json>> {
      if (v.is_null()) return std::nullopt;
      return v.to_plain();
    };
    auto read_deletions = [](const Value& v) { return v.list(read_deletion_record); };
    auto read_schedules = [](const Value& v) { return v.list(read_schedule); };
    auto read_remotes = [](const Value& v) { return v.list(read_trusted_remote); };
    // No key is required at this level, so a file written before a key was introduced still loads.
    // A new setting should likewise be optional here, with its default in SettingsFile or
    // default_settings_file.
    TRY(root.fields(
        "struct SettingsFile",
        {
            field("history_deletions", false, s.history_deletions, read_deletions),
            field("open_project_paths", false, s.open_project_paths, read_strings),
            field("last_active_project_path", false, s.last_active_project_path, read_optional_string),
            field("tray_enabled", false, s.tray_enabled, read_bool),
            field("close_behavior", false, s.close_behavior, read_close),
            field("show_close_dialog", false, s.show_close_dialog, read_bool),
            field("tray_history_count", false, s.tray_history_count, read_u32),
            field("tray_history_minutes", false, s.tray_history_minutes, read_u32),
            field("excluded_patterns", false, s.excluded_patterns, read_strings),
            field("require_savepoint_note", false, s.require_savepoint_note, read_bool),
            field("auto_savepoint_on_backup", false, s.auto_savepoint_on_backup, read_bool),
            field("auto_savepoint_interval_minutes", false, s.auto_savepoint_interval_minutes, read_u32),
            field("window_state", false, s.window_state, read_window),
            field("cloud_backup_schedules", false, s.cloud_backup_schedules, read_schedules),
            field("cloud_backup_generations", false, s.cloud_backup_generations, read_u32),
            field("cloud_transfer_concurrency", false, s.cloud_transfer_concurrency, read_u32),
            field("cloud_transfer_limit_mbps", false, s.cloud_transfer_limit_mbps, read_u32),
            field("applied_migrations", false, s.applied_migrations, read_strings),
            field("trusted_remotes", false, s.trusted_remotes, read_remotes),
            field("zarn_source", false, s.zarn_source, read_any),
        }));
    return s;
  });
}

nlohmann::ordered_json SettingsRecord::encode(const SettingsFile& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["history_deletions"] = list_json(s.history_deletions, deletion_record_json);
  out["open_project_paths"] = s.open_project_paths;
  out["last_active_project_path"] = json::optional_text_json(s.last_active_project_path);
  out["tray_enabled"] = s.tray_enabled;
  out["close_behavior"] = optional_json(s.close_behavior, [](CloseBehavior b) {
    // Every value other than Exit is written as "minimize_to_tray", so a further enum value needs
    // its own text here and in read_close_behavior.
    return b == CloseBehavior::Exit ? "exit" : "minimize_to_tray";
  });
  out["show_close_dialog"] = s.show_close_dialog;
  out["tray_history_count"] = s.tray_history_count;
  out["tray_history_minutes"] = s.tray_history_minutes;
  out["excluded_patterns"] = s.excluded_patterns;
  out["require_savepoint_note"] = s.require_savepoint_note;
  out["auto_savepoint_on_backup"] = s.auto_savepoint_on_backup;
  out["auto_savepoint_interval_minutes"] = s.auto_savepoint_interval_minutes;
  out["window_state"] = optional_json(s.window_state, window_state_json);
  out["cloud_backup_schedules"] = list_json(s.cloud_backup_schedules, schedule_json);
  out["cloud_backup_generations"] = s.cloud_backup_generations;
  out["cloud_transfer_concurrency"] = s.cloud_transfer_concurrency;
  out["cloud_transfer_limit_mbps"] = s.cloud_transfer_limit_mbps;
  out["applied_migrations"] = s.applied_migrations;
  out["trusted_remotes"] = list_json(s.trusted_remotes, [](const TrustedRemote& remote) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["project_path"] = remote.project_path;
    entry["remote_url"] = remote.remote_url;
    return entry;
  });
  return out;
}

SettingsFile load_app_settings(const fs::path& path) { return load_json_or_default<SettingsRecord>(path); }

ErrorOr<LoadedJson<SettingsFile>> load_settings_with_backup(const fs::path& path) {
  return load_json_with_backup<SettingsRecord>(path);
}

// Writes the record as given, without merging it with what the file holds now. A caller with an
// older copy would overwrite changes made since; for a single key, change_app_settings loads and
// saves in one step.
ErrorOr<void> save_app_settings(const fs::path& path, const SettingsFile& settings, bool current_valid) {
  return save_json_atomic<SettingsRecord>(path, settings, current_valid);
}

// Trims each entry, drops those left empty and keeps the first of equal ones in their original
// order: " a ", "b", "a" and a blank entry become "a", "b". The comparison is case-sensitive, so
// "A" and "a" both stay.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  kept.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view trimmed = base::trim_white_space(entry);
    // The check uses the trimmed text, so entries that differ only in surrounding white space
    // count as duplicates.
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    seen.insert(trimmed);  // views into `entries`, which outlive the loop
    kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace corvane
