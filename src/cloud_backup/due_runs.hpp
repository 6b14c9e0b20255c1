#pragma once
// The scheduled cloud backups that are due, run one after another through
// the same preparation and upload as a manual backup, without reservation
// or progress. Each outcome goes to the backup history; failures worth it
// are announced to every window and the tray.

#include "cloud_backup/upload_target.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
class App;
class Keychain;
class Settings;
class ZarnClient;
}  // namespace corvane

namespace corvane::cloud_backup {

inline constexpr std::string_view backup_failed_event = "corvane://backup-failed";

struct DueBackupResult {
  std::string project_path;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const DueBackupResult&) const = default;
};

nlohmann::ordered_json to_json(const DueBackupResult& result);

struct DueRunStates {
  App& app;
  ZarnClient& client;
  Keychain& keychain;
  const Settings& settings;
  CloudTargetResolver resolve_target;
  CloudClock& clock;  // the cloud lock's, and the one the runs' durations are taken on
  // Whole seconds since 1970: read once to pick the due schedules, then
  // after each run for its next time.
  std::function<std::uint64_t()> now_secs;
};

// An empty list at once when another due run of this process is under way.
std::vector<DueBackupResult> run_scheduled_cloud_backup(const std::optional<std::string>& recording_locale,
                                                        DueRunStates& states);

}  // namespace corvane::cloud_backup
