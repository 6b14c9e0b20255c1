/*
 * Checks the hub that keeps, for each backup target, the running-transfer reservation, the latest
 * progress record and the list of transfer items. Tests publish with times they choose, then read
 * the merged record back from the hub and the emitted events from a recorder. Upload, download and
 * encryption reports reach the same hub through a ProgressSink, and two commands answer with what
 * is stored. Hub, app and recorder are new for each test, while the busy count and the cancel flag
 * are shared by the whole process and have to be put back.
 */
#include "cloud_backup/hub.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/dispatcher.hpp"
#include "plugin/host.hpp"
#include "shell/close_exit.hpp"

#include "temp_dir.hpp"
#include "zarn_engine_fixture.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <future>

namespace corvane::cloud_backup {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class HubTest : public ::testing::Test {
 protected:
  HubTest() : events_(std::make_shared<testkit::RecordedEvents>()), app_(AppPaths{dir_ / "data", dir_ / "logs"}, events_) {
    // The commands find the hub through the app, so it must be this same instance that the tests
    // publish to.
    app_.manage(hub_);
  }

  // Leaves all other fields at their defaults, so a time or name found in the stored record was
  // put there by the hub.
  CloudBackupProgress record(std::string phase, bool finished = false, std::string direction = {}) {
    CloudBackupProgress p;
    p.phase = std::move(phase);
    p.finished = finished;
    p.direction = std::move(direction);
    return p;
  }

  // Returns the record as stored after the merge, not the one passed in. The explicit time makes
  // the expected values exact.
  CloudBackupProgress publish(CloudBackupProgress p, std::uint64_t now, std::string plugin = "a") {
    publish_cloud_progress_at(*hub_, app_, plugin, "Service " + plugin, std::move(p), now);
    return stored(plugin);
  }

  CloudBackupProgress stored(const std::string& plugin) {
    auto records = stored_progress(*hub_).value();
    for (const auto& p : records)
      if (p.plugin_name == plugin) return p;
    // A missing record fails the test but does not stop it; the checks that follow see a default
    // record.
    ADD_FAILURE() << "no record for " << plugin;
    return {};
  }

  std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& [name, payload] : events_->all())
      if (name == event) out.push_back(payload);
    return out;
  }

  // Turns the callback answer into a return value: the future blocks until the reply lambda has
  // set the promise. A command that never replies would hang the test here.
  ErrorOr<json> call(const std::string& name) {
    std::promise<ErrorOr<json>> answer;
    auto future = answer.get_future();
    invoke_command_dispatch(app_, name, json::object(), "main", [&](ErrorOr<json> reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }

  // Members are built in this order, and app_ takes dir_ and events_, so it has to stay last. On
  // teardown the app then goes first and the temporary folder after everything that may use it.
  testkit::TempDir dir_;
  std::shared_ptr<CloudBackupHub> hub_ = std::make_shared<CloudBackupHub>();
  std::shared_ptr<testkit::RecordedEvents> events_;
  App app_;
};

TEST_F(HubTest, ReservationIsOnePerTargetUntilReleased) {
  // The returned object is the reservation. It has to be kept in a variable, since its destructor
  // frees the target.
  auto a = reserve_cloud_transfer(*hub_, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(testkit::error_of(reserve_cloud_transfer(*hub_, "a")),
            "cloudBackupBusy::a transfer to this cloud storage is already running");
  {
    auto b = reserve_cloud_transfer(*hub_, "b");
    ASSERT_TRUE(b) << "another target runs beside it";
  }
  // The result is a temporary that ends with this statement, so b is free again afterwards.
  EXPECT_TRUE(reserve_cloud_transfer(*hub_, "b")) << "b was released with its scope";
  // The moved-from object must no longer own the reservation, or a would be freed twice or too
  // early.
  auto moved = std::move(*a);
  EXPECT_FALSE(reserve_cloud_transfer(*hub_, "a")) << "moving keeps the reservation";
  moved.release();
  // This succeeds while both a and moved still exist, so the explicit release, not the end of
  // their scope, has freed the target.
  EXPECT_TRUE(reserve_cloud_transfer(*hub_, "a"));

  // When the set of running transfers cannot be read, even the never reserved c is refused: two
  // transfers to one target would be worse than none.
  hub_->running_transfers.mark_unusable();
  EXPECT_EQ(testkit::error_of(reserve_cloud_transfer(*hub_, "c")),
            "cloudBackupBusy::failed to check running transfers");
}

TEST_F(HubTest, MergeKeepsTheTransferTimes) {
  auto first = publish(record("preparing", false, "upload"), 1000);
  EXPECT_EQ(first.started_at_ms, 1000u);
  EXPECT_EQ(first.transfer_started_at_ms, 0u);
  EXPECT_EQ(publish(record("encrypting"), 1500).transfer_started_at_ms, 0u) << "only a transfer phase starts it";

  // The transfer time is set by the first uploading record, at 2000, and neither the next one at
  // 3000 nor a later phase at 3500 moves it. The start time stays at 1000 from the preparing
  // record.
  auto uploading = publish(record("uploading"), 2000);
  EXPECT_EQ(uploading.transfer_started_at_ms, 2000u);
  EXPECT_EQ(uploading.started_at_ms, 1000u);
  EXPECT_EQ(uploading.direction, "upload") << "an empty direction keeps the previous one";
  EXPECT_EQ(publish(record("uploading"), 3000).transfer_started_at_ms, 2000u);
  EXPECT_EQ(publish(record("checking_remote"), 3500).transfer_started_at_ms, 2000u);

  auto done = publish(record("completed", true), 4000);
  EXPECT_EQ(done.finished_at_ms, 4000u);
  // A finished record after a finished one keeps the time 4000, although the later one came at
  // 5000.
  EXPECT_EQ(publish(record("failed", true), 5000).finished_at_ms, 4000u) << "the first finish counts";

  // A preparing record after a finished one starts over: the start becomes 6000 and the old
  // transfer and finish times go back to 0, so durations of two transfers never mix.
  auto again = publish(record("preparing", false, "download"), 6000);
  EXPECT_EQ(again.started_at_ms, 6000u);
  EXPECT_EQ(again.transfer_started_at_ms, 0u);
  EXPECT_EQ(again.finished_at_ms, 0u);
  EXPECT_EQ(again.direction, "download");
  EXPECT_EQ(publish(record("downloading"), 7000).transfer_started_at_ms, 7000u);
}

TEST_F(HubTest, PublisherNamesWinAndEveryRecordIsEmitted) {
  // The names in the record are wrong on purpose. The ones passed to the publish call replace
  // them, while counts and error go through as given.
  auto p = record("checking_remote");
  p.plugin_name = "other";
  p.service_name = "Other";
  p.completed_files = 7;
  p.error = "x::y";
  auto merged = publish(p, 10, "b");
  EXPECT_EQ(merged.plugin_name, "b");
  EXPECT_EQ(merged.service_name, "Service b");
  EXPECT_EQ(merged.direction, "") << "nothing stored before: the direction stays empty";
  EXPECT_EQ(merged.completed_files, 7u);
  EXPECT_EQ(merged.error, "x::y");

  auto sent = payloads(progress_event);
  ASSERT_EQ(sent.size(), 1u);
  // Optional fields without a value are sent as null and not left out, so the number of fields
  // stays the same for every record.
  EXPECT_EQ(sent[0].size(), 16u);
  EXPECT_EQ(sent[0]["plugin_name"], "b");
  EXPECT_EQ(sent[0]["current_file"], nullptr);
  EXPECT_EQ(sent[0]["item_size"], nullptr);
  EXPECT_EQ(sent[0]["error"], "x::y");
  // Published at time 10, yet without a start: this first record is in checking_remote, while the
  // first preparing record in the merge test took its publish time as start.
  EXPECT_EQ(sent[0]["started_at_ms"], 0);
}

TEST_F(HubTest, UnusableProgressMapEmitsUnmergedAndAnswersEmpty) {
  publish(record("completed", true), 100);
  ASSERT_TRUE(cloud_progress_is_finished(*hub_, "a"));
  // From here on nothing can be merged or stored. The event goes out exactly as the caller filled
  // it, keeping its own plugin name and a start of 0, and the finished record from before no
  // longer counts.
  hub_->progress_by_target.mark_unusable();
  auto p = record("preparing");
  p.plugin_name = "caller's";
  publish_cloud_progress_at(*hub_, app_, "a", "A", p, 200);
  auto sent = payloads(progress_event);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["plugin_name"], "caller's");
  EXPECT_EQ(sent[1]["started_at_ms"], 0);
  EXPECT_FALSE(cloud_progress_is_finished(*hub_, "a"));
  EXPECT_EQ(call("get_cloud_backup_progress").value(), json::array());

  // The item map has its own unusable state, so it is broken separately from the progress map.
  hub_->items_by_target.mark_unusable();
  publish_cloud_items(*hub_, app_, "a", {{"x", "pending", std::nullopt}});
  EXPECT_EQ(payloads(items_event).size(), 1u) << "emitted without storing";
  EXPECT_EQ(call("get_cloud_backup_items").value(), json::object());
}

TEST_F(HubTest, ItemStatusChangesOnlyTheFirstListedItem) {
  // c1 is listed twice so that the test can tell the first match from all matches.
  publish_cloud_items(*hub_, app_, "a", {{"c1", "pending", 10}, {"c2", "pending", std::nullopt}, {"c1", "pending", 10}});
  auto emitted = events_->all().size();
  // An unknown item and an unknown target are both ignored; neither adds an entry.
  set_transfer_item_status(*hub_, "a", "missing", "uploaded", 5);
  set_transfer_item_status(*hub_, "nobody", "c1", "uploaded", 5);
  // No size given keeps the listed one, so c1 stays at 10. The next call gives 99, which fills in
  // the size c2 lacked.
  set_transfer_item_status(*hub_, "a", "c1", "uploading", std::nullopt);
  set_transfer_item_status(*hub_, "a", "c2", "uploaded", 99);
  EXPECT_EQ(events_->all().size(), emitted) << "status changes emit nothing";
  auto items = stored_items(*hub_).value().at("a");
  EXPECT_EQ(items, (std::vector<CloudTransferItem>{{"c1", "uploading", 10}, {"c2", "uploaded", 99}, {"c1", "pending", 10}}));

  auto sent = payloads(items_event);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::parse(R"({"plugin_name":"a","items":[{"name":"c1","status":"pending","size":10},
    {"name":"c2","status":"pending","size":null},{"name":"c1","status":"pending","size":10}]})"));
  // The target keeps its entry with an empty list; at() would throw if the entry were removed.
  publish_cloud_items(*hub_, app_, "a", {});
  EXPECT_TRUE(stored_items(*hub_).value().at("a").empty()) << "an empty list clears the window";
}

TEST_F(HubTest, UploadItemReportsCountOnlyFinishedItems) {
  ProgressSink sink(*hub_, app_, "a", "A");
  publish_cloud_items(*hub_, app_, "a", {{"c1", "pending", std::nullopt}, {"current", "pending", std::nullopt}});
  // In order: items done, bytes done, total items, total bytes, and where to report. The total of
  // 3 leaves out the current object, which the upload report adds, giving 4.
  TransferTally tally{0, 0, 3, 9000, ProgressReporter{sink}};

  // A size passed with an unfinished status is not counted and not shown. Only uploaded raises the
  // counts, to 1 item and 4096 bytes below.
  report_upload_item(tally, "c1", "uploading", 4096);
  auto p = stored("a");
  EXPECT_EQ(p.phase, "uploading");
  EXPECT_EQ(p.completed_files, 0u);
  EXPECT_EQ(p.uploaded_bytes, 0u);
  EXPECT_EQ(p.item_size, std::nullopt);
  EXPECT_EQ(p.total_files, 4u) << "the final current object is listed and sent too";
  EXPECT_EQ(p.total_bytes, 9000u);
  EXPECT_EQ(stored_items(*hub_).value().at("a")[0].status, "uploading");

  report_upload_item(tally, "c1", "uploaded", 4096);
  p = stored("a");
  EXPECT_EQ(p.completed_files, 1u);
  EXPECT_EQ(p.uploaded_bytes, 4096u);
  EXPECT_EQ(p.item_size, 4096u);
  EXPECT_EQ(p.current_file, "c1");
  EXPECT_EQ(p.item_status, "uploaded");
  EXPECT_EQ(stored_items(*hub_).value().at("a")[0], (CloudTransferItem{"c1", "uploaded", 4096}));

  // A retry changes the status in the list but must leave the count at 1, or a repeated attempt
  // would be counted as progress.
  report_upload_item(tally, "current", "retrying", 0);
  EXPECT_EQ(stored("a").completed_files, 1u);
  EXPECT_EQ(stored_items(*hub_).value().at("a")[1].status, "retrying");
}

TEST_F(HubTest, DownloadAndSilentReports) {
  ProgressSink sink(*hub_, app_, "a", "A");
  // Downloads differ from uploads in two ways: the total of 5 is reported without one added, and
  // the 777 total bytes are not reported at all. The received bytes use the same uploaded_bytes
  // field.
  TransferTally download{0, 0, 5, 777, ProgressReporter{sink}};
  report_download_item(download, "c1", "downloaded", 100);
  auto p = stored("a");
  EXPECT_EQ(p.phase, "downloading");
  EXPECT_EQ(p.total_files, 5u);
  EXPECT_EQ(p.total_bytes, 0u);
  EXPECT_EQ(p.uploaded_bytes, 100u);

  auto emitted = events_->all().size();
  // Without a reporter the tally still adds up, 6 + 4 = 10 bytes in 2 items, but no event is sent.
  TransferTally silent{0, 0, 2, 10, std::nullopt};
  report_upload_item(silent, "c1", "uploaded", 6);
  report_upload_item(silent, "c2", "uploaded", 4);
  EXPECT_EQ(silent.done_items, 2u);
  EXPECT_EQ(silent.done_bytes, 10u);
  EXPECT_EQ(events_->all().size(), emitted) << "a due backup shows nothing";
}

TEST_F(HubTest, EncryptionProgressIsLimitedBetweenFirstAndLast) {
  EncryptProgressState state{std::nullopt, ProgressSink(*hub_, app_, "a", "A")};
  // An hour after the clock's zero point leaves room for the earlier time used further down.
  auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The count equals the milliseconds passed, so differences between sent counts can be read as
  // time differences.
  for (std::uint64_t done = 0; done <= 1000; ++done) report_encrypt_progress_at(state, done, 1000, start + milliseconds(done));
  auto sent = payloads(progress_event);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front()["completed_files"], 0);
  EXPECT_EQ(sent.back()["completed_files"], 1000);
  EXPECT_EQ(sent.front()["phase"], "encrypting");
  EXPECT_EQ(sent.front()["total_files"], 1000);
  // One call per millisecond: the ones between are at least 100 apart.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i)
    EXPECT_GE(sent[i]["completed_files"].get<int>() - sent[i - 1]["completed_files"].get<int>(), 100);
  // At 100 ms apart there is room for the first, nine between and the last, 11 in all; the limit
  // leaves one to spare. The last one is sent whatever its distance, which is why the loop stops
  // before it.
  EXPECT_LE(sent.size(), 12u);

  auto before = payloads(progress_event).size();
  // 5 of 10 is neither first nor last, so only the time decides, and it lies before the last
  // published one.
  report_encrypt_progress_at(state, 5, 10, start - milliseconds(1));
  EXPECT_EQ(payloads(progress_event).size(), before) << "a clock that went backwards publishes nothing";

  EncryptProgressState empty{std::nullopt, ProgressSink(*hub_, app_, "b", "B")};
  // All five calls have the same time, so being first and last has to outweigh the time limit.
  for (int i = 0; i < 5; ++i) report_encrypt_progress_at(empty, 0, 0, start);
  EXPECT_EQ(payloads(progress_event).size(), before + 5) << "with total 0 every call is first and last";
}

TEST_F(HubTest, WaitingRecordAndServiceName) {
  report_waiting_encrypt(ProgressSink(*hub_, app_, "a", "A"));
  EXPECT_EQ(stored("a").phase, "waiting_encrypt");
  // This host has no plugins, so the name shown falls back to the plugin name itself.
  plugin::PluginHost none(dir_ / "plugins");
  EXPECT_EQ(backup_target_service_name(none, "gone"), "gone");
}

TEST_F(HubTest, CommandsAnswerInPluginNameOrder) {
  EXPECT_EQ(call("get_cloud_backup_progress").value(), json::array());
  EXPECT_EQ(call("get_cloud_backup_items").value(), json::object());
  // Published out of order, so the sorted answer cannot come from the order of arrival. Progress
  // is an array, where the order shows; items are an object keyed by plugin name.
  for (std::string plugin : {"b", "a", "ab"}) {
    publish_cloud_items(*hub_, app_, plugin, {{"c-" + plugin, "pending", std::nullopt}});
    publish(record("preparing"), 1, plugin);
  }
  auto progress = call("get_cloud_backup_progress").value();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["plugin_name"], "a");
  EXPECT_EQ(progress[1]["plugin_name"], "ab") << "a prefix sorts first";
  EXPECT_EQ(progress[2]["plugin_name"], "b");
  auto items = call("get_cloud_backup_items").value();
  EXPECT_EQ(items, json::parse(R"({"a":[{"name":"c-a","status":"pending","size":null}],
    "ab":[{"name":"c-ab","status":"pending","size":null}],"b":[{"name":"c-b","status":"pending","size":null}]})"));
}

TEST(CloudBackupBusyScope, FirstRunClearsAnOldCancel) {
  // The count is shared by the process. If another scope were still open, first would not be the
  // first run and would not clear the flag.
  ASSERT_EQ(cloud_backup_busy_count().load(), 0u);
  cloud_backup_cancel_requested().store(true);
  {
    // Going from 0 to 1 drops a cancel left from before. Going from 1 to 2 must not, because the
    // request is then meant for the run in progress.
    CloudBackupBusyScope first;
    EXPECT_EQ(cloud_backup_busy_count().load(), 1u);
    EXPECT_FALSE(cloud_backup_cancel_requested().load());
    cloud_backup_cancel_requested().store(true);
    CloudBackupBusyScope second;
    EXPECT_EQ(cloud_backup_busy_count().load(), 2u);
    EXPECT_TRUE(cloud_backup_cancel_requested().load()) << "a cancel during a run stays for that run";
  }
  EXPECT_EQ(cloud_backup_busy_count().load(), 0u);
  // Puts the shared flag back for tests that run later in the same process.
  cloud_backup_cancel_requested().store(false);
}

}  // namespace
}  // namespace corvane::cloud_backup
