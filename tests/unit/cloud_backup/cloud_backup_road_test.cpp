// The one assembly both cloud backup roads share: every setting the road and
// the run's settings hold reaches the preparation and the locked upload, for
// the manual road (with its progress hooks and a copy slot) and the scheduled
// one (with none) alike.

#include "cloud_backup/backup_road.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "cloud_store/cloud_broken_chunks.hpp"
#include "core/settings_accessors.hpp"

namespace corvane::testkit {
namespace {

using namespace cloud_backup;

// Adds nothing to the fixture; it gives these tests their own suite name while reusing its store,
// keys, clock and settings.
class CloudBackupRoadTest : public CloudBackupRunTest {};

struct RoadCase {
  const char* name;
  std::optional<std::uint32_t> copy_index;
  bool hooks;  // the manual road's progress hooks and publisher
};

TEST_F(CloudBackupRoadTest, BothRoadsPassEverySettingToThePreparationAndTheUpload) {
  // The three numbers differ from one another, so a value that lands in the wrong field fails a
  // check below.
  ASSERT_TRUE(change_app_settings(settings_->path(), [](SettingsFile& s) {
    s.cloud_backup_generations = 7;
    s.cloud_transfer_concurrency = 3;
    s.cloud_transfer_limit_mbps = 40;
  }));
  const std::set<std::string> broken{"broken-copy-1", "broken-copy-2"};
  // Records are looked up by target name and backup id, so "memory" here has to match the road's
  // plugin_name.
  ASSERT_TRUE(remember_broken_chunk_copies(broken_chunks_path(dir_ / "data"), "memory", key_file_.backup_id, broken));
  // Another target's records are not this run's.
  ASSERT_TRUE(remember_broken_chunk_copies(broken_chunks_path(dir_ / "data"), "other", key_file_.backup_id,
                                           {"elsewhere"}));

  const RoadCase cases[] = {{"manual", 2u, true}, {"scheduled", std::nullopt, false}};
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    int waited = 0, sealed = 0, reported = 0;
    // The road refers to this optional, so a busy scope taken while assembling would show up here;
    // it must still be empty at the end of the pass.
    std::optional<CloudBackupBusyScope> busy;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Built in both passes but attached only when the case has hooks. It is declared before the
    // road, as are the counters, so whatever the road points to outlives it.
    UploadPublisher publisher{ProgressReporter{ProgressSink(*hub_, *app_, "memory", "Memory")}, {}};
    BackupRoad road{
        .client = *client_,
        .store = *target_,
        .clock = *lock_clock_,
        .threads = app_->threads(),
        .plugin_name = "memory",
        .device = device_,
        .data_dir = dir_ / "data",
        .project_path = project_,
        .key_file = key_file_,
        .key = key_,
        .copy_index = c.copy_index,
        .busy = busy,
    };
    if (c.hooks) {
      road.on_waiting = [&] { ++waited; };
      road.on_encrypt_progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
      road.report = [&](const LockProgress&) { ++reported; };
      road.publisher = &publisher;
    }
    const RoadSettings settings = load_road_settings(settings_->path(), road);
    EXPECT_EQ(settings.generations, 7u);
    EXPECT_EQ(settings.limits.concurrency, 3u);
    EXPECT_EQ(settings.limits.limit_mbps, 40u);
    EXPECT_EQ(settings.broken_copies, broken);
    // Both requests below come from this one run, so they are checked against the same road and
    // settings.
    RoadRun run(road, settings);

    PrepareRequest prepare = run.prepare_request([&] { ++sealed; });
    // Address checks show that the request refers to the caller's own objects; an equal copy would
    // fail.
    EXPECT_EQ(&prepare.client, client_.get());
    EXPECT_EQ(&prepare.store, target_);
    EXPECT_EQ(prepare.plugin_name, "memory");
    EXPECT_EQ(prepare.device_id, device_.device_id);
    EXPECT_EQ(prepare.data_dir, dir_ / "data");
    EXPECT_EQ(prepare.project_path, project_);
    EXPECT_EQ(&prepare.key_file, &key_file_);
    EXPECT_EQ(&prepare.key, &key_);
    EXPECT_EQ(prepare.copy_index, c.copy_index);
    EXPECT_EQ(bool(prepare.on_waiting), c.hooks);
    EXPECT_EQ(bool(prepare.on_encrypt_progress), c.hooks);
    // Calling the hooks proves that each is wired to the right place, which a presence check
    // cannot. The unequal arguments 5 and 9 would also reveal a swap.
    if (prepare.on_waiting) prepare.on_waiting();
    if (prepare.on_encrypt_progress) prepare.on_encrypt_progress(5, 9);
    EXPECT_EQ(waited, c.hooks ? 1 : 0);
    EXPECT_EQ(progress, (c.hooks ? decltype(progress){{5, 9}} : decltype(progress){}));
    // This callback is an argument of prepare_request and not part of the road, so it must be
    // present for the scheduled case too.
    ASSERT_TRUE(prepare.on_sealing);
    prepare.on_sealing();
    EXPECT_EQ(sealed, 1);
    EXPECT_NE(prepare.folders, nullptr);
    EXPECT_TRUE(prepare.on_chunk_added);

    // The layout takes the folders object from the preparation request, so preparation and upload
    // work with the same one.
    CloudLayout layout = new_cloud_layout(*target_, key_file_.backup_id, *lock_clock_, prepare.folders);
    CloudLockHold hold(*lock_clock_, LockOptions{}, lock_clock_->since_boot());
    CloudBackupWork work;
    UploadRequest upload = run.upload_request(layout, hold, work);
    EXPECT_EQ(&upload.layout, &layout);
    EXPECT_EQ(&upload.hold, &hold);
    EXPECT_EQ(&upload.device, &device_);
    EXPECT_EQ(&upload.work, &work);
    EXPECT_EQ(&upload.key, &key_);
    EXPECT_EQ(upload.generations, 7u);
    EXPECT_EQ(upload.concurrency, 3u);
    EXPECT_EQ(upload.limit_mbps, 40u);
    // From here on the expectations do not depend on the case: replanning, the broken copies, the
    // lookahead and the early-sent record must reach the upload with or without hooks.
    EXPECT_TRUE(upload.replan);
    EXPECT_EQ(upload.broken_copies, broken);
    EXPECT_NE(upload.lookahead, nullptr);
    EXPECT_NE(upload.sent_early, nullptr);
    // Assembling takes no lock and publishes nothing.
    EXPECT_FALSE(busy);
    // The manual case did set a report hook, so zero means that it was not called during assembly,
    // not merely that it was absent.
    EXPECT_EQ(reported, 0);
  }
}

}  // namespace
}  // namespace corvane::testkit
