/*
 * Keeps the latest progress record and item list of each backup target and sends them out as
 * events. Transfer steps call the report functions, which fill a partial record and pass it to a
 * ProgressSink; the sink ends in publish_cloud_progress_at, which merges it with the target's
 * stored record, stores the result and emits it. The shared state sits in the hub's members and is
 * reached through with(), so a lambda reads or writes it under the mutex and the emit follows once
 * that call has returned. A run has to open with a "preparing" record, because later records
 * inherit their start time from it.
 */
#include "cloud_backup/hub.hpp"

#include "core/command_args.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"

namespace corvane::cloud_backup {
namespace {

using nlohmann::ordered_json;

// Absent text becomes a JSON null, so the key stays in the payload either way.
ordered_json optional_text(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); }

constexpr auto encrypt_report_gap = std::chrono::milliseconds(100);

// The shared steps of every item report; `counted` is the status that
// completes an item.
void report_item(TransferTally& tally, std::string_view phase, std::string_view counted, std::uint64_t total_files,
                 std::uint64_t total_bytes, std::string_view item_name, std::string_view status, std::uint64_t size) {
  // Just the counted status moves the counters. With 2 items and 10 bytes done, an "uploaded"
  // report of size 5 on an upload gives 3 items and 15 bytes. Another status sends the old
  // counters and no item_size, which leaves the size in the stored item list as it was.
  bool done = status == counted;
  if (done) {
    tally.done_items += 1;
    tally.done_bytes += size;
  }
  if (!tally.reporter) return;
  CloudBackupProgress record;
  record.phase = phase;
  record.current_file = std::string(item_name);
  record.item_status = std::string(status);
  if (done) record.item_size = size;
  record.completed_files = tally.done_items;
  record.uploaded_bytes = tally.done_bytes;
  record.total_files = total_files;
  record.total_bytes = total_bytes;
  report_cloud_progress(*tally.reporter, std::move(record));
}

}  // namespace

// The set of keys is the same for every record: optional fields go out as null instead of being
// left out, and ordered_json keeps them in the order written here.
ordered_json to_json(const CloudBackupProgress& p) {
  ordered_json out;
  out["plugin_name"] = p.plugin_name;
  out["service_name"] = p.service_name;
  out["phase"] = p.phase;
  out["direction"] = p.direction;
  out["started_at_ms"] = p.started_at_ms;
  out["transfer_started_at_ms"] = p.transfer_started_at_ms;
  out["finished_at_ms"] = p.finished_at_ms;
  out["current_file"] = optional_text(p.current_file);
  out["completed_files"] = p.completed_files;
  out["total_files"] = p.total_files;
  out["uploaded_bytes"] = p.uploaded_bytes;
  out["total_bytes"] = p.total_bytes;
  out["item_status"] = optional_text(p.item_status);
  out["item_size"] = p.item_size ? ordered_json(*p.item_size) : ordered_json(nullptr);
  out["finished"] = p.finished;
  out["error"] = optional_text(p.error);
  return out;
}

ordered_json to_json(const CloudTransferItem& item) {
  ordered_json out;
  out["name"] = item.name;
  out["status"] = item.status;
  out["size"] = item.size ? ordered_json(*item.size) : ordered_json(nullptr);
  return out;
}

ordered_json items_payload(std::string_view plugin_name, const std::vector<CloudTransferItem>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  ordered_json out;
  out["plugin_name"] = plugin_name;
  out["items"] = std::move(list);
  return out;
}

// hub_ is cleared before the name is erased, so a second call, or the destructor after an explicit
// release, does nothing. A moved-from reservation has a null hub_ too and cannot free the name its
// new owner holds.
void CloudTransferReservation::release() {
  if (!hub_) return;
  CloudBackupHub* hub = std::exchange(hub_, nullptr);
  // An unusable set keeps the name: the target stays refused rather than
  // letting two transfers in.
  hub->running_transfers.with([&](std::set<std::string>& running) { running.erase(plugin_name_); });
}

ErrorOr<CloudTransferReservation> reserve_cloud_transfer(CloudBackupHub& hub, std::string_view plugin_name) {
  bool inserted = false;
  // emplace tests for the name and takes it in one step under the mutex, so of two callers racing
  // for a target one gets it. `inserted` also stays false when the set is unusable, which is why
  // `usable` is checked first: it picks the right message.
  bool usable = hub.running_transfers.with(
      [&](std::set<std::string>& running) { inserted = running.emplace(plugin_name).second; });
  if (!usable) return fail(codes::cloud_backup_busy, "failed to check running transfers");
  if (!inserted) return fail(codes::cloud_backup_busy, "a transfer to this cloud storage is already running");
  return CloudTransferReservation(hub, std::string(plugin_name));
}

std::string backup_target_service_name(plugin::PluginHost& plugins, std::string_view plugin_name) {
  auto info = plugin::find_plugin_by_name(plugins.plugins_folder, plugin_name);
  if (info && !info->display_name.empty()) return info->display_name;
  return std::string(plugin_name);
}

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; the bare cast would wrap a negative count into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Supplies the wall clock reading; the merge itself is in publish_cloud_progress_at.
void publish_cloud_progress(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                            std::string_view service_name, CloudBackupProgress record) {
  publish_cloud_progress_at(hub, app, plugin_name, service_name, std::move(record), unix_now_ms());
}

void publish_cloud_progress_at(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                               std::string_view service_name, CloudBackupProgress record, std::uint64_t now_ms) {
  // An unusable map leaves the record exactly as its caller built it.
  hub.progress_by_target.with([&](std::map<std::string, CloudBackupProgress>& by_target) {
    CloudBackupProgress previous;
    // For a target without a record `previous` keeps its defaults: zero times and an empty
    // direction.
    if (auto it = by_target.find(std::string(plugin_name)); it != by_target.end()) previous = it->second;
    // The merge works on a copy. If an allocation throws half-way, `record` is still what the
    // caller passed and can be emitted below; it is replaced in the last statement, after the map
    // has its copy.
    CloudBackupProgress merged = record;
    merged.started_at_ms = merged.phase == "preparing" ? now_ms : previous.started_at_ms;
    // "preparing" at 1000 starts a run: started_at_ms is 1000 and the transfer time 0. "uploading"
    // at 5000 sets the transfer time to 5000, and another "uploading" at 6000 keeps 5000. Other
    // phases carry both times on unchanged.
    if (merged.phase == "preparing")
      merged.transfer_started_at_ms = 0;
    else if (merged.phase == "uploading" || merged.phase == "downloading")
      merged.transfer_started_at_ms = previous.transfer_started_at_ms != 0 ? previous.transfer_started_at_ms : now_ms;
    else
      merged.transfer_started_at_ms = previous.transfer_started_at_ms;
    // The first finished record sets the end time and a repeated one keeps it. An unfinished
    // record sets it back to 0, so a new run's "preparing" record clears the end of the run
    // before.
    if (!merged.finished)
      merged.finished_at_ms = 0;
    else
      merged.finished_at_ms = previous.finished_at_ms != 0 ? previous.finished_at_ms : now_ms;
    if (merged.direction.empty()) merged.direction = previous.direction;
    merged.plugin_name = plugin_name;
    merged.service_name = service_name;
    by_target[std::string(plugin_name)] = merged;
    record = std::move(merged);
  });
  // Runs after the mutex is let go, and also when the map was unusable, so the event still goes
  // out.
  app.emit(progress_event, plain_json(to_json(record)));
}

void publish_cloud_items(CloudBackupHub& hub, const App& app, std::string_view plugin_name,
                         std::vector<CloudTransferItem> items) {
  hub.items_by_target.with([&](std::map<std::string, std::vector<CloudTransferItem>>& by_target) {
    // Replaces the target's whole list, so an empty vector clears what an earlier run left. It is
    // a copy because the event below still needs `items`.
    by_target[std::string(plugin_name)] = items;
  });
  app.emit(items_event, plain_json(items_payload(plugin_name, items)));
}

void set_transfer_item_status(CloudBackupHub& hub, std::string_view plugin_name, std::string_view item_name,
                              std::string_view status, std::optional<std::uint64_t> size) {
  hub.items_by_target.with([&](std::map<std::string, std::vector<CloudTransferItem>>& by_target) {
    auto list = by_target.find(std::string(plugin_name));
    // A target without a list is ignored rather than given a new one.
    if (list == by_target.end()) return;
    for (CloudTransferItem& item : list->second) {
      if (item.name != item_name) continue;
      item.status = status;
      // A report without a size keeps the size the item already had.
      if (size) item.size = size;
      return;
    }
  });
}

bool cloud_progress_is_finished(CloudBackupHub& hub, std::string_view plugin_name) {
  bool finished = false;
  hub.progress_by_target.with([&](std::map<std::string, CloudBackupProgress>& by_target) {
    auto it = by_target.find(std::string(plugin_name));
    // An unknown target and an unusable map both read as not finished, so start_cloud_backup then
    // still publishes its failure record.
    finished = it != by_target.end() && it->second.finished;
  });
  return finished;
}

std::optional<std::vector<CloudBackupProgress>> stored_progress(CloudBackupHub& hub) {
  std::vector<CloudBackupProgress> out;
  // Copies under the mutex. A copy that throws makes with() return false, so a partly filled
  // vector is not handed out.
  bool usable = hub.progress_by_target.with([&](std::map<std::string, CloudBackupProgress>& by_target) {
    for (const auto& [name, record] : by_target) out.push_back(record);
  });
  if (!usable) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::vector<CloudTransferItem>>> stored_items(CloudBackupHub& hub) {
  std::map<std::string, std::vector<CloudTransferItem>> out;
  bool usable = hub.items_by_target.with(
      [&](std::map<std::string, std::vector<CloudTransferItem>>& by_target) { out = by_target; });
  if (!usable) return std::nullopt;
  return out;
}

void report_cloud_progress(const ProgressReporter& reporter, CloudBackupProgress record) {
  // The item list changes before the record is emitted, so whoever reads the stored items on that
  // event finds the new status. A record with a phase but no file and status skips this step.
  if (record.current_file && record.item_status)
    set_transfer_item_status(reporter.sink.hub(), reporter.sink.plugin_name(), *record.current_file,
                             *record.item_status, record.item_size);
  reporter.sink.publish(std::move(record));
}

void report_upload_item(TransferTally& tally, std::string_view item_name, std::string_view status, std::uint64_t size) {
  // With 3 planned items the total is 4, so 3 finished items show as 3 of 4.
  report_item(tally, "uploading", "uploaded", tally.planned_items + 1, tally.planned_bytes, item_name, status, size);
}

void report_download_item(TransferTally& tally, std::string_view item_name, std::string_view status,
                          std::uint64_t size) {
  // The byte total is passed as 0: planned_bytes plays no part in a download's records.
  report_item(tally, "downloading", "downloaded", tally.planned_items, 0, item_name, status, size);
}

void report_encrypt_progress(EncryptProgressState& state, std::uint64_t done, std::uint64_t total) {
  report_encrypt_progress_at(state, done, total, std::chrono::steady_clock::now());
}

void report_encrypt_progress_at(EncryptProgressState& state, std::uint64_t done, std::uint64_t total,
                                std::chrono::steady_clock::time_point now) {
  // The start and the end skip the time limit, and so does a total of 0, since done >= total then
  // holds for each call.
  bool edge = done == 0 || done >= total;
  if (!edge && state.last_published) {
    // Measured from the last published call, as dropped ones do not touch last_published: after a
    // record at 0 ms, a call at 60 ms is dropped and one at 120 ms goes out. The state has no
    // lock, so calls sharing it must come one at a time.
    auto elapsed = now - *state.last_published;
    if (elapsed < encrypt_report_gap) return;  // also a clock that went backwards
  }
  state.last_published = now;
  CloudBackupProgress record;
  record.phase = "encrypting";
  record.completed_files = done;
  record.total_files = total;
  state.sink.publish(std::move(record));
}

// Sets nothing but the phase; the merge fills in the direction and start time from the target's
// previous record.
void report_waiting_encrypt(const ProgressSink& sink) {
  CloudBackupProgress record;
  record.phase = "waiting_encrypt";
  sink.publish(std::move(record));
}

}  // namespace corvane::cloud_backup
