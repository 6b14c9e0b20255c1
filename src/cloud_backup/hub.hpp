#pragma once
// The process-wide meeting point of the cloud transfers a user watches: one
// reservation per backup target, and the latest progress record and item
// list of every target, broadcast to the page and kept for windows that open
// in the middle of a transfer.
//
// Lock order: the hub's three mutexes are leaves. None is held while another
// is taken, while any other lock is taken, or while an event is emitted.

#include "core/app.hpp"
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::plugin {
class PluginHost;
}

namespace corvane::cloud_backup {

inline constexpr std::string_view progress_event = "cloud-backup-progress";
inline constexpr std::string_view items_event = "cloud-backup-items";

struct CloudBackupProgress {
  std::string plugin_name;
  std::string service_name;
  std::string phase;
  std::string direction;  // empty: the same as the previous record
  std::uint64_t started_at_ms = 0;
  std::uint64_t transfer_started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  std::optional<std::string> current_file;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> item_status;
  std::optional<std::uint64_t> item_size;
  bool finished = false;
  std::optional<std::string> error;
  bool operator==(const CloudBackupProgress&) const = default;
};

struct CloudTransferItem {
  std::string name;
  std::string status;
  std::optional<std::uint64_t> size;
  bool operator==(const CloudTransferItem&) const = default;
};

nlohmann::ordered_json to_json(const CloudBackupProgress& progress);
nlohmann::ordered_json to_json(const CloudTransferItem& item);
nlohmann::ordered_json items_payload(std::string_view plugin_name, const std::vector<CloudTransferItem>& items);

// A value behind its own mutex. A holder that fails half-way through a
// change (an allocation failure while copying) leaves it unusable for good:
// a half-made record is never shown.
template <typename T>
class HubMember {
 public:
  // Runs the access under the mutex; false when the member is unusable.
  template <typename Access>
  bool with(Access&& access) {
    std::lock_guard guard(mutex_);
    if (!usable_) return false;
    try {
      access(value_);
      return true;
    } catch (...) {
      usable_ = false;
      return false;
    }
  }
  // For tests of the degraded paths.
  void mark_unusable() {
    std::lock_guard guard(mutex_);
    usable_ = false;
  }

 private:
  std::mutex mutex_;
  bool usable_ = true;
  T value_{};
};

struct CloudBackupHub {
  HubMember<std::set<std::string>> running_transfers;
  HubMember<std::map<std::string, CloudBackupProgress>> progress_by_target;
  HubMember<std::map<std::string, std::vector<CloudTransferItem>>> items_by_target;
};

// Holds its target's place in running_transfers until it is destroyed.
class CloudTransferReservation {
 public:
  CloudTransferReservation(CloudBackupHub& hub, std::string plugin_name)
      : hub_(&hub), plugin_name_(std::move(plugin_name)) {}
  CloudTransferReservation(CloudTransferReservation&& other) noexcept
      : hub_(std::exchange(other.hub_, nullptr)), plugin_name_(std::move(other.plugin_name_)) {}
  CloudTransferReservation& operator=(CloudTransferReservation&&) = delete;
  CloudTransferReservation(const CloudTransferReservation&) = delete;
  ~CloudTransferReservation() { release(); }

  const std::string& plugin_name() const { return plugin_name_; }
  void release();

 private:
  CloudBackupHub* hub_;
  std::string plugin_name_;
};

// "cloudBackupBusy::a transfer to this cloud storage is already running", or
// "cloudBackupBusy::failed to check running transfers".
ErrorOr<CloudTransferReservation> reserve_cloud_transfer(CloudBackupHub& hub, std::string_view plugin_name);

// The plugin's display name when it has one, else the plugin name.
std::string backup_target_service_name(plugin::PluginHost& plugins, std::string_view plugin_name);

std::uint64_t unix_now_ms();

// Merges with the target's previous record, stores and emits. Never fails.
void publish_cloud_progress(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                            std::string_view service_name, CloudBackupProgress record);
// The same with an explicit clock reading, for the merge rules' tests.
void publish_cloud_progress_at(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                               std::string_view service_name, CloudBackupProgress record, std::uint64_t now_ms);

void publish_cloud_items(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                         std::vector<CloudTransferItem> items);

// Changes the first item of that name; emits nothing.
void set_transfer_item_status(CloudBackupHub& hub, std::string_view plugin_name, std::string_view item_name,
                              std::string_view status, std::optional<std::uint64_t> size);

bool cloud_progress_is_finished(CloudBackupHub& hub, std::string_view plugin_name);

// Every stored record in plugin-name order; none when the map is unusable.
std::optional<std::vector<CloudBackupProgress>> stored_progress(CloudBackupHub& hub);
std::optional<std::map<std::string, std::vector<CloudTransferItem>>> stored_items(CloudBackupHub& hub);

// The publisher of one watched transfer.
class ProgressSink {
 public:
  ProgressSink(CloudBackupHub& hub, const App& app, std::string plugin_name, std::string service_name)
      : hub_(&hub), app_(&app), plugin_name_(std::move(plugin_name)), service_name_(std::move(service_name)) {}
  void publish(CloudBackupProgress record) const {
    publish_cloud_progress(*hub_, *app_, plugin_name_, service_name_, std::move(record));
  }
  CloudBackupHub& hub() const { return *hub_; }
  const std::string& plugin_name() const { return plugin_name_; }

 private:
  CloudBackupHub* hub_;
  const App* app_;
  std::string plugin_name_;
  std::string service_name_;
};

// What the transfer steps report through: the item status first, then the
// record.
struct ProgressReporter {
  ProgressSink sink;
};

void report_cloud_progress(const ProgressReporter& reporter, CloudBackupProgress record);

// The counters of one transfer's item reports; one thread only. Without a
// reporter the counters still run and the records are dropped (due backups).
struct TransferTally {
  std::uint64_t done_items = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t planned_items = 0;
  std::uint64_t planned_bytes = 0;
  std::optional<ProgressReporter> reporter;
};

// An upload counts "uploaded" items; its totals include the final "current"
// object that the tally does not plan.
void report_upload_item(TransferTally& tally, std::string_view item_name, std::string_view status, std::uint64_t size);
// A restore's download workers count "downloaded" items.
void report_download_item(TransferTally& tally, std::string_view item_name, std::string_view status,
                          std::uint64_t size);

struct EncryptProgressState {
  std::optional<std::chrono::steady_clock::time_point> last_published;
  ProgressSink sink;
};

// The first and the last call always publish, the ones between at most once
// per 100 ms.
void report_encrypt_progress(EncryptProgressState& state, std::uint64_t done, std::uint64_t total);
void report_encrypt_progress_at(EncryptProgressState& state, std::uint64_t done, std::uint64_t total,
                                std::chrono::steady_clock::time_point now);

void report_waiting_encrypt(const ProgressSink& sink);

}  // namespace corvane::cloud_backup
