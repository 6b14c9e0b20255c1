// Devices whose clocks lie hours apart sharing one backup target: each runs
// backups, orphan deletions, verification and restores on its own clock,
// while the store stamps every object with its own time. A backup reported
// complete must verify and restore byte-exact whatever the clocks say.

#include "../cloud_backup/cloud_backup_upload_fixture.hpp"
#include "cloud_backup/restore.hpp"
#include "cloud_maintenance/orphans.hpp"
#include "cloud_maintenance/verification.hpp"
#include "error_text.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;
using cloud_maintenance::OrphanSummary;

constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t hour_ms = 60 * minute_ms;

std::string large_content(int seed) {
  std::string large(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919 + seed * 131) % 251);
  return large;
}

struct Device {
  DeviceIdentity identity;
  std::unique_ptr<FakeCloudClock> clock;
  std::optional<std::map<std::string, std::string>> backed_up;  // the files of its last complete backup
};

class DeviceClocks : public CloudBackupUploadTest {
 protected:
  void SetUp() override {
    CloudBackupUploadTest::SetUp();
    if (IsSkipped()) return;
    make_project();
  }

  // A device whose clock is `offset_ms` off the store's.
  Device device(char id, std::int64_t offset_ms) {
    return Device{DeviceIdentity{.device_id = std::string(32, id), .name = fmt::format("Device {}", id)},
                  std::make_unique<FakeCloudClock>(memory_.time() + offset_ms), std::nullopt};
  }

  // Time passes alike for the store and every device.
  void time_passes(std::vector<Device*> devices, std::int64_t ms) {
    memory_.set_time(memory_.time() + ms);
    for (Device* d : devices) d->clock->advance(std::chrono::milliseconds(ms));
  }

  // A backup of the project as the device, on its clock; remembered when
  // it reports complete.
  ErrorOr<void> back_up_as(Device& d, std::uint32_t generations = 1) {
    std::swap(device_, d.identity);
    lock_clock_ = d.clock.get();
    auto files = project_tree();
    auto done = backup(generations);
    lock_clock_ = &clock_;
    std::swap(device_, d.identity);
    if (!done) return fail(done.error());
    d.backed_up = files;
    return {};
  }

  // What a scan found and the user confirmed, deleted under the device's
  // exclusive lock; `before_deleting` runs once the lock is held.
  ErrorOr<OrphanSummary> delete_orphans_as(Device& d, const std::function<void()>& before_deleting = {}) {
    CloudLayout layout = new_cloud_layout(memory_, key_file_.backup_id, *d.clock);
    cloud_maintenance::RefCache cache;
    auto scanned = TRY(cloud_maintenance::scan_orphans(layout, key_, cache, d.clock->wall_ms(), nullptr));
    std::set<cloud_maintenance::OrphanObject> confirmed(scanned.orphans.begin(), scanned.orphans.end());
    return run_under_cloud_lock<OrphanSummary>(
        layout, LockMode::Exclusive, d.identity.device_id, LockOptions{},
        [&](const CloudLockHold& hold) -> ErrorOr<OrphanSummary> {
          if (before_deleting) before_deleting();
          CloudLayout body = new_cloud_layout(memory_, key_file_.backup_id, *d.clock);
          return cloud_maintenance::delete_orphans_locked(body, key_, cache, d.clock->wall_ms(), nullptr, confirmed,
                                                         hold);
        });
  }

  // Deep verification under the device's shared lock: every manifest of
  // every device opens and every chunk it needs is there and opens.
  void expect_everything_verifies_as(Device& d) {
    CloudLayout layout = new_cloud_layout(memory_, key_file_.backup_id, *d.clock);
    cloud_maintenance::RefCache cache;
    auto report = run_under_cloud_lock<cloud_maintenance::VerifyReport>(
        layout, LockMode::Shared, d.identity.device_id, LockOptions{},
        [&](const CloudLockHold&) -> ErrorOr<cloud_maintenance::VerifyReport> {
          CloudLayout body = new_cloud_layout(memory_, key_file_.backup_id, *d.clock);
          return cloud_maintenance::verify_backups_locked(body, key_, nullptr, cache, true);
        });
    ASSERT_TRUE(report) << d.identity.name << ": " << report.error();
    EXPECT_FALSE(report->manifests.empty());
    for (const auto& check : report->manifests)
      EXPECT_EQ(check.status, "ok") << d.identity.name << " verifying " << check.manifest_id << ": "
                                    << check.detail.value_or("");
  }

  // The product's restore of `owner`'s latest backup, run by `by` on its
  // clock, gives back exactly the files of that backup.
  void expect_restores_as(Device& by, Device& owner) {
    ASSERT_TRUE(owner.backed_up) << owner.identity.name << " has no complete backup";
    std::swap(device_, owner.identity);
    std::string reference = join_cloud_path(slot_folder(), "current");
    std::swap(device_, owner.identity);
    UnlockedBackupKey unlocked{key_file_, key_};
    cloud_backup::RestoreRun run{memory_, unlocked, by.identity, {2, 0}, {}, *by.clock};
    auto parent = dir_ / fmt::format("restores-{}", ++restores_);
    std::filesystem::create_directories(parent);
    auto folder = cloud_backup::restore_into_new_folder(run, reference, parent,
                                                        [](const std::string&) -> ErrorOr<void> { return {}; });
    ASSERT_TRUE(folder) << by.identity.name << " restoring " << owner.identity.name << ": " << folder.error();
    EXPECT_EQ(tree(*folder), *owner.backed_up) << by.identity.name << " restoring " << owner.identity.name;
  }

  int restores_ = 0;
};

TEST_F(DeviceClocks, ABackupStartedWhileAnotherDeviceDeletesOrphansNeverCountsOnDeletedChunks) {
  Device deleter = device('a', 0);
  for (std::int64_t offset : {20 * minute_ms, 3 * hour_ms, std::int64_t{0}}) {
    Device backer = device('b', offset);
    std::string label = fmt::format("clock {} min ahead", offset / minute_ms);
    // The previous backup's large file is replaced and then brought back:
    // the chunks the next backup needs lie on the target unreferenced, old
    // enough for the deletion to remove.
    write("large.bin", large_content(static_cast<int>(offset / minute_ms)));
    ASSERT_TRUE(back_up_as(backer, 0)) << label;
    auto needed = project_tree();
    write("large.bin", large_content(-1 - static_cast<int>(offset / minute_ms)));
    ASSERT_TRUE(back_up_as(backer, 0)) << label;
    write("large.bin", needed.at("large.bin"));
    time_passes({&deleter, &backer}, 2 * hour_ms);

    // The deletion holds its lock when the backup starts; it deletes once
    // the backup has read the target beside its settle wait (or has been
    // refused), and ends before that wait does.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, go = false, read = false, backup_ended = false, deletion_ended = false;
    auto set = [&](bool& flag) {
      std::lock_guard guard(mutex);
      flag = true;
      changed.notify_all();
    };
    std::optional<ErrorOr<OrphanSummary>> deleted;
    std::thread deletion([&] {
      deleted = delete_orphans_as(deleter, [&] {
        std::unique_lock guard(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return go; });
        changed.wait_for(guard, 30s, [&] { return read || backup_ended; });
      });
      set(deletion_ended);
    });
    {
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return holding; });
    }
    backer.clock->on_sleep = [&](std::chrono::nanoseconds) {
      set(go);
      std::unique_lock guard(mutex);
      changed.wait(guard, [&] { return deletion_ended; });
    };
    after_read_ahead = [&] { set(read); };
    auto racing = back_up_as(backer, 0);
    set(backup_ended);
    set(go);
    deletion.join();
    backer.clock->on_sleep = nullptr;
    after_read_ahead = nullptr;

    ASSERT_TRUE(*deleted) << label << ": " << deleted->error();
    EXPECT_GT((*deleted)->count, 0u) << label << ": the deletion removed the chunks the backup needs";
    // Refused, or it read the target after the deletion.
    if (!racing) {
      EXPECT_EQ(racing.error(), cloud_busy_error) << label;
      ASSERT_TRUE(back_up_as(backer, 0)) << label;
    }
    EXPECT_EQ(*backer.backed_up, needed) << label;
    expect_everything_verifies_as(backer);
    expect_restores_as(backer, backer);
    expect_nothing_left();
  }
}

TEST_F(DeviceClocks, DevicesHoursApartShareOneTargetThroughBackupsOrphanDeletionsVerificationAndRestores) {
  Device behind = device('c', -3 * hour_ms);
  Device exact = device('d', 0);
  Device ahead = device('e', 20 * minute_ms);
  Device far_ahead = device('f', 3 * hour_ms);
  std::vector<Device*> all{&behind, &exact, &ahead, &far_ahead};
  // A deletion that died long ago (by the store's time) left its lock
  // object: no device may take it for live, however its clock runs.
  CloudLayout setup = inspect_layout();
  std::string locks = resolve_cloud_folder(setup, locks_folder_path(key_file_.backup_id), true).value().value();
  std::int64_t died = memory_.time() - 1'000'000;
  std::string dead_lock = "exclusive-" + std::string(32, '9') + "-0123456789abcdef";
  memory_.add(locks, dead_lock, false, Bytes{'4'}, died, died);

  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      Device& d = *all[i];
      write("notes.txt", fmt::format("round {} by {}", round, d.identity.name));
      write("large.bin", large_content(static_cast<int>(round * all.size() + i)));
      ASSERT_TRUE(back_up_as(d)) << d.identity.name << " round " << round;
    }
    time_passes(all, 2 * hour_ms);

    // A deletion of what the pruned generations left, beside another
    // device's backup; the lock may refuse either (or both), never let a
    // backup count on what the deletion removes.
    Device& deleting = *all[round % all.size()];
    Device& backing = *all[(round + 2) % all.size()];
    write("notes.txt", fmt::format("round {} racing", round));
    write("large.bin", large_content(100 + static_cast<int>(round)));
    std::optional<ErrorOr<OrphanSummary>> deleted;
    std::thread deletion([&] { deleted = delete_orphans_as(deleting); });
    auto backed = back_up_as(backing);
    deletion.join();
    if (!*deleted) EXPECT_EQ(deleted->error(), cloud_busy_error) << "round " << round;
    if (!backed) EXPECT_EQ(backed.error(), cloud_busy_error) << "round " << round;
    if (!*deleted) deleted = delete_orphans_as(deleting);
    ASSERT_TRUE(*deleted) << deleting.identity.name << ": " << deleted->error();
    if (!backed) ASSERT_TRUE(back_up_as(backing)) << backing.identity.name;

    for (std::size_t i = 0; i < all.size(); ++i) {
      expect_everything_verifies_as(*all[i]);
      expect_restores_as(*all[i], *all[(i + 1) % all.size()]);
    }
  }
  auto left = listed(locks_folder_path(key_file_.backup_id));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, dead_lock);
}

}  // namespace
}  // namespace corvane::testkit
