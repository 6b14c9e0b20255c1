#pragma once
// A cloud backup the user asked for, from the reservation of the target to
// the history entry: the automatic save point, the key, the preparation,
// the upload under the shared cloud lock, the stamps, the last-saved time
// and, when asked, the schedule. Progress goes through the hub.
//
// Lock order: the transfer reservation and the project's backup guard are
// taken first and only tried; the preparation then takes the encryption and
// project locks, and the upload the cloud lock, one after the other.

#include "cloud_backup/hub.hpp"
#include "cloud_backup/upload.hpp"
#include "cloud_backup/upload_target.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {
class App;
class Keychain;
class Settings;
class ZarnClient;
}  // namespace corvane

namespace corvane::plugin {
class PluginHost;
}

namespace corvane::cloud_backup {

struct ManualBackupRequest {
  std::optional<std::string> recording_locale;
  std::string project_path;
  std::string plugin_name;
  std::string passphrase;  // empty: the key comes from the keychain cache
  std::optional<std::uint32_t> copy_index;
  std::optional<std::uint32_t> schedule_interval_minutes;
};

struct CloudBackupStates {
  App& app;
  ZarnClient& client;
  plugin::PluginHost& plugins;
  CloudBackupHub& hub;
  Keychain& keychain;
  const Settings& settings;
  CloudTargetResolver resolve_target;
  CloudClock& clock;
};

ErrorOr<CloudBackupSummary> start_cloud_backup(const ManualBackupRequest& request, CloudBackupStates& states);

}  // namespace corvane::cloud_backup
