// Orphan scan and deletion, with the age rule under a controlled clock.

#include <gtest/gtest.h>
#include "error_of.hpp"

#include "cloud_maintenance/orphans.hpp"
#include "cloud_maintenance/reference_walk.hpp"
#include "cloud_maintenance/usage.hpp"
#include "cloud_maintenance/verification.hpp"
#include "cloud_maintenance_fixture.hpp"
#include "encrypted_backup/restore.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// Runs the orphan scan and the locked deletion against the fixture's store, passing the present
// time as an argument so that each test decides how old an object looks. A scan returns a plan;
// the plan's orphans become the confirmed set, and the deletion plans afresh and removes what both
// plans hold. The fixture's layout, reference cache and event sink are shared by the steps of a
// test, so a test that removes folders goes on with a new CloudLayout. Times are in milliseconds,
// and "latest write plus an hour" makes what is already stored old enough to delete.
constexpr std::int64_t hour = 3'600'000;

class MaintenanceOrphans : public MaintenanceFixture {
 protected:
  // The store stamps every write one millisecond after the previous one.
  std::int64_t latest_write() const { return store.time(); }

  ErrorOr<OrphanPlan> scan(std::int64_t now) { return scan_orphans(layout, key, cache, now, sink); }

  // A scan that the user confirms, then the deletion under a lock that holds.
  ErrorOr<OrphanSummary> scan_and_delete(std::int64_t now) {
    // A failed scan returns its error here, so the deletion never starts without a confirmed plan.
    OrphanPlan confirmed = TRY(scan(now));
    return delete_confirmed(confirmed, now);
  }
  // Kept apart from scan_and_delete so that a test can change the store, or make its calls fail,
  // between the confirmation and the deletion.
  ErrorOr<OrphanSummary> delete_confirmed(const OrphanPlan& confirmed, std::int64_t now) {
    CloudLockHold hold(clock, LockOptions{}, clock.since_boot());
    return delete_orphans_locked(layout, key, cache, now, sink,
                                 std::set<OrphanObject>(confirmed.orphans.begin(), confirmed.orphans.end()), hold);
  }

  // Looks for a child named after the id in the id's prefix folder. One copy is enough for true,
  // whatever its content or size.
  bool stored(const std::string& id) { return find_oldest_child(layout, prefix_path(id), id).value().has_value(); }

  // GoogleTest builds a new fixture for each test, so the cache starts empty there and is then
  // shared by the scan and the deletion that follows it.
  RefCache cache;
};

TEST_F(MaintenanceOrphans, TheAgeRuleCountsFromTheCommandsTime) {
  Scenario made = build_scenario();
  auto leftover = snapshot_chunk_ids(made.leftover);
  ASSERT_EQ(leftover.size(), 1u);
  // The age is measured from the time the store gave this very object, not from the last write of
  // the scenario.
  std::int64_t written = *store.object(chunk_handle(leftover[0]))->modified_ms;
  struct Case {
    std::int64_t now;
    std::uint64_t orphans, skipped;
  };
  // An age of exactly 3,600,000 ms makes an orphan and 3,599,999 ms does not. The last two cases
  // put the command's time before the write, giving a negative age: that counts as recent, so a
  // clock running behind the storage's cannot turn a new chunk into an orphan.
  for (Case c : {Case{written + hour, 1, 0}, Case{written + hour - 1, 0, 1}, Case{written - 5, 0, 1}, Case{0, 0, 1}}) {
    OrphanPlan plan = scan(c.now).value();
    EXPECT_EQ(plan.summary.count, c.orphans) << c.now - written;
    EXPECT_EQ(plan.summary.skipped_recent, c.skipped) << c.now - written;
    // The plan holds an entry only in the first case; in the others orphans[0] would read past the
    // end of an empty list.
    if (c.orphans) {
      EXPECT_EQ(plan.orphans[0].id, leftover[0]);
      EXPECT_EQ(plan.summary.bytes, stored_size(leftover[0]));
    }
  }
  // An object the storage gives no modified time is never an orphan.
  store.drop_modified_times(true);
  // Ten hours would be well past the limit, so the missing time alone is what puts the chunk among
  // the skipped ones.
  EXPECT_EQ(scan(written + 10 * hour).value().summary.skipped_recent, 1u);
}

TEST_F(MaintenanceOrphans, AKeyFolderBeforeItsFirstBackupHasNoOrphans) {
  // The round without a key folder has to come first, because the folder made in the second round
  // stays in the store.
  for (bool made : {false, true}) {
    if (made) ASSERT_TRUE(ensure_key_folder(layout, std::string(32, 'a'), "Desk"));
    auto plan = scan(latest_write() + hour);
    ASSERT_TRUE(plan) << made << " " << plan.error();
    EXPECT_EQ(plan->summary, (OrphanSummary{0, 0, 0})) << made;
    EXPECT_TRUE(plan->orphans.empty()) << made;
  }
}

TEST_F(MaintenanceOrphans, ScanThenDeleteRemovesTheLeftoversAndEverythingStillVerifiesAndRestores) {
  Scenario made = build_scenario();
  RefCache usage_cache;
  // The size before the deletion is the base for the recorded size checked below. It is computed
  // with its own cache, so the scan still starts with an empty one.
  std::uint64_t before = compute_cloud_usage(layout, key, nullptr, usage_cache)->chunk_bytes;
  auto leftover = snapshot_chunk_ids(made.leftover);
  std::int64_t now = latest_write() + hour;

  // Read now, because the object is gone once the deletion has run.
  std::uint64_t leftover_bytes = stored_size(leftover[0]);
  events.clear();
  OrphanSummary summary = scan_and_delete(now).value();
  EXPECT_EQ(summary, (OrphanSummary{1, leftover_bytes, 0}));
  EXPECT_FALSE(stored(leftover[0]));
  // The deletion subtracts what it removed from the size recorded on the key folder, so the usage
  // figure stays right without another full count.
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key_id)).value().at("chunk_bytes"),
            std::to_string(before - summary.bytes));
  auto steps = event_steps();
  std::vector<std::string> deleting(steps.end() - 4, steps.end());
  // One orphan gives four steps: an opening 0 of 1, the object named before its deletion at 0, the
  // same object after it at 1, and a closing 1 of 1 marked as the end.
  EXPECT_EQ(deleting, (std::vector<std::string>{"deleting/-/0/1", "deleting/" + leftover[0] + "/0/1",
                                                "deleting/" + leftover[0] + "/1/1", "deleting/-/1/1/end"}));

  // With an empty cache the verification cannot lean on manifests read before the deletion.
  RefCache verify_cache;
  VerifyReport report = verify_backups_locked(layout, key, nullptr, verify_cache, true).value();
  // Four slots with a "current" each, plus the one older generation kept in the Mac slot.
  ASSERT_EQ(report.manifests.size(), 5u);
  for (const ManifestCheck& check : report.manifests) EXPECT_EQ(check.status, "ok") << check.manifest_id;

  // Verification alone would not show that the files come back, so the Mac slot is also restored
  // through the store into an empty folder.
  StoreSnapshotSource source(layout, mac_slot.path());
  fs::path target = dir / "restored";
  fs::create_directories(target);
  auto restored = encrypted_backup::restore_encrypted_backup(source, target, key_id, key);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_text(target / "a.txt"), "alpha two");
}

TEST_F(MaintenanceOrphans, OnlyObjectsTheConfirmedScanAlsoFoundAreDeleted) {
  Scenario made = build_scenario();
  OrphanPlan confirmed = scan(latest_write() + hour).value();
  ASSERT_EQ(confirmed.summary.count, 1u);
  fs::path later = snapshot({{"y.txt", "left after the scan"}});
  auto later_ids = snapshot_chunk_ids(later);
  // The chunks go up without a manifest that names them, which makes them unreferenced from the
  // start.
  for (const std::string& id : later_ids) upload_chunk(id, file_bytes(later / "chunks" / (id + ".bin")));
  // Taken again after the uploads. With the earlier time the new chunks would be younger than an
  // hour and be skipped for their age, and the test would say nothing about the confirmed set.
  std::int64_t now = latest_write() + hour;
  // Shows that the later chunk is an orphan in its own right, so only its absence from the
  // confirmed plan can save it below.
  ASSERT_EQ(scan(now)->summary.count, 2u);

  OrphanSummary summary = delete_confirmed(confirmed, now).value();
  EXPECT_EQ(summary.count, 1u);
  EXPECT_FALSE(stored(snapshot_chunk_ids(made.leftover)[0]));
  EXPECT_TRUE(stored(later_ids[0]));
}

TEST_F(MaintenanceOrphans, AnUnreadableManifestBlocksScanAndDeletion) {
  Scenario made = build_scenario();
  std::int64_t now = latest_write() + hour;
  OrphanPlan confirmed = scan(now).value();
  std::string folder = resolve_cloud_folder(layout, copy_slot.path(), false).value().value();
  // Ninety equal bytes do not open as a manifest, so the chunks this backup needs can no longer be
  // known.
  ASSERT_TRUE(store.put_file(folder, "current", std::nullopt, Bytes(90, 3)));
  events.clear();
  // Deletions are compared with this count, taken after the set-up, rather than with zero.
  int deletions = store.calls("delete");
  // The confirmed plan was made while the manifest was still readable. The deletion plans again
  // under the lock and so meets the damage the user's scan could not have seen.
  auto deleted = delete_confirmed(confirmed, now + 10);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().text().starts_with("orphanScanIncomplete::" + manifest_id(copy_slot) + ": ")) << deleted.error();
  EXPECT_EQ(store.calls("delete"), deletions);
  // The failure still sends a closing event, in the planning phase and with the same error text,
  // so a listener does not wait for a deletion that never begins.
  EXPECT_EQ(events.back(), (DeleteProgress{.phase = "planning", .finished = true, .error = deleted.error().text()}));
  EXPECT_TRUE(stored(snapshot_chunk_ids(made.leftover)[0]));
  EXPECT_FALSE(scan(now + 10));
}

TEST_F(MaintenanceOrphans, ATransientNotFoundWhilePlanningDeletesNothing) {
  Scenario made = build_scenario();
  std::int64_t now = latest_write() + hour;
  OrphanPlan confirmed = scan(now).value();
  ASSERT_EQ(confirmed.summary.count, 1u);
  // The n-th listing of the planning answers notFound: the devices folder,
  // a device folder, a project folder, the chunk area, a prefix folder.
  for (int nth : {1, 2, 3, 7, 8, 12}) {
    // The count starts at this call, not at the first listing of the test, so each round hits the
    // same stage of the planning.
    store.fail_call("list_children", nth, "notFound::no such folder");
    int deletions = store.calls("delete");
    auto deleted = delete_confirmed(confirmed, now);
    ASSERT_FALSE(deleted) << nth;
    // A folder that wrongly seems missing would hide the manifests or chunks below it, and chunks
    // still in use could then look unneeded. So notFound becomes an incomplete scan instead of an
    // empty folder.
    EXPECT_TRUE(deleted.error().text().starts_with("orphanScanIncomplete::")) << nth << " " << deleted.error();
    EXPECT_EQ(store.calls("delete"), deletions) << nth;
  }
  // A missing devices folder is no key folder without backups.
  std::string devices = resolve_cloud_folder(layout, devices_folder_path(key_id), false).value().value();
  // The key folder and its chunks remain, so accepting the missing folder as "no backups" would
  // make every old chunk an orphan.
  store.remove(devices);
  CloudLayout fresh(store, key_id, clock);
  auto planned = scan_orphans(fresh, key, cache, now, sink);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), "orphanScanIncomplete::keys/k-" + key_id + "/devices: the folder is missing");
  EXPECT_TRUE(stored(snapshot_chunk_ids(made.leftover)[0]));
}

// Another device backs up into a slot between the scan's listings and its
// first manifest read: the generation it keeps still needs the chunks of the
// "current" it replaced, and a generation it prunes is no unreadable
// backup; only the chunks nothing needs any more are orphans.
TEST_F(MaintenanceOrphans, AnotherDevicesBackupDuringTheScanOrphansOnlyWhatNothingNeeds) {
  std::vector<fs::path> made{snapshot({{"a.txt", "alpha"}}), snapshot({{"b.txt", "beta"}})};
  // The second upload replaces "current" and keeps the first backup as a generation, which gives
  // the pruning round something to remove.
  for (const fs::path& snapshot : made) upload(snapshot, mac_slot);
  for (bool prune : {false, true}) {
    // Fixed before the other device writes. Its objects are stamped at least 1 ms after the latest
    // write, so at this time they are still short of an hour old.
    std::int64_t now = latest_write() + hour;
    made.push_back(snapshot({{"c.txt", fmt::format("gamma {}", prune)}}));
    // Chosen before the scan, so that the callback prunes the generation that was oldest then and
    // not the one its own upload creates.
    CloudEntry oldest = oldest_generation(mac_slot);
    OtherDeviceAtFirstRead other(store, [&] {
      upload(made.back(), mac_slot);
      if (prune) store.remove(oldest.handle);
    });
    CloudLayout scanning(other, key_id, clock);
    auto planned = scan_orphans(scanning, key, cache, now, sink);
    ASSERT_TRUE(planned) << prune << " " << planned.error();
    std::set<std::string> expected;
    // Chunks of the pruned backup, made[0], less those that a later snapshot also uses. Without
    // pruning everything is still needed and the expected set stays empty.
    if (prune) {
      for (const std::string& id : snapshot_chunk_ids(made[0])) expected.insert(id);
      for (std::size_t kept = 1; kept < made.size(); ++kept)
        for (const std::string& id : snapshot_chunk_ids(made[kept])) expected.erase(id);
      // Guards the comparison: with nothing expected, a scan that finds nothing would pass without
      // proving anything.
      ASSERT_FALSE(expected.empty());
    }
    std::set<std::string> found;
    for (const OrphanObject& orphan : planned->orphans) found.insert(orphan.id);
    EXPECT_EQ(found, expected) << prune;
  }
}

TEST_F(MaintenanceOrphans, AKeyFolderWithoutBackupsLosesAllItsOldObjects) {
  Scenario made = build_scenario();
  // Only the slot folders go. The devices folder stays and can be listed, which is what tells a
  // key folder without backups from an incomplete scan.
  for (const Slot& slot : {mac_slot, copy_slot, pc_slot, sharded_slot})
    store.remove(resolve_cloud_folder(layout, slot.path(), false).value().value());
  CloudLayout fresh(store, key_id, clock);
  auto index = list_chunk_index(fresh, nullptr, "planning").value();
  std::int64_t now = latest_write() + hour;
  OrphanPlan confirmed = scan_orphans(fresh, key, cache, now, sink).value();
  // The index holds one object for each id and lists further objects of the same name as copies;
  // with no manifest left, both kinds are orphans.
  EXPECT_EQ(confirmed.summary.count, index.objects.size() + index.copies.size());
  // The helper works through the fixture's layout, so the hold and the deletion are set up here
  // for the fresh one.
  CloudLockHold hold(clock, LockOptions{}, clock.since_boot());
  auto summary =
      delete_orphans_locked(fresh, key, cache, now, sink, {confirmed.orphans.begin(), confirmed.orphans.end()}, hold);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(list_chunk_index(fresh, nullptr, "planning")->objects.empty());
  (void)made;
}

TEST_F(MaintenanceOrphans, TruncatedCopiesBesideAGoodChunkGoButTheGoodOneStays) {
  fs::path made = snapshot({{"a.txt", "alpha"}});
  upload(made, mac_slot);
  std::string id = references(made).front();
  // Looked up while the id has just one object; after the next uploads the name alone would not
  // tell the good one from the others.
  std::string good = chunk_handle(id);
  std::string truncated = upload_chunk(id, Bytes(20, 0));
  std::string sizeless = upload_chunk(id, Bytes(20, 0));
  store.hide_size(sizeless);
  std::int64_t now = latest_write() + hour;
  // The id is referenced, yet the 20-byte copy is too short for a sealed chunk and a good object
  // stands beside it, so that copy alone is removed.
  OrphanSummary summary = scan_and_delete(now).value();
  EXPECT_EQ(summary.count, 1u);
  EXPECT_EQ(summary.bytes, 20u);
  EXPECT_TRUE(store.object(good));
  EXPECT_FALSE(store.object(truncated));
  EXPECT_TRUE(store.object(sizeless));  // a copy of unknown size is never judged
  store.remove(sizeless);
  RefCache verify_cache;
  EXPECT_EQ(verify_backups_locked(layout, key, nullptr, verify_cache, true)->manifests.at(0).status, "ok");
}

TEST_F(MaintenanceOrphans, NoOrphansDeletesNothingAndKeepsTheRecordedSize) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  // A made-up figure that does not match the stored chunks: if the run recomputed or rewrote the
  // size, it would no longer read 123.
  ASSERT_TRUE(write_folder_meta(layout, key_folder_path(key_id), {{"chunk_bytes", "123"}}));
  events.clear();
  OrphanSummary summary = scan_and_delete(latest_write() + hour).value();
  EXPECT_EQ(summary, (OrphanSummary{}));
  EXPECT_EQ(store.calls("delete"), 0);
  auto steps = event_steps();
  std::vector<std::string> tail(steps.end() - 2, steps.end());
  // Even with nothing to delete the phase opens and closes, so a progress display comes to its
  // end.
  EXPECT_EQ(tail, (std::vector<std::string>{"deleting/-/0/0", "deleting/-/0/0/end"}));
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key_id)).value().at("chunk_bytes"), "123");
}

TEST_F(MaintenanceOrphans, AFailedDeletionStopsTheOthersAndALostLockDeletesNothing) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  // The names begin 00, 14, 28 and so on up to b4, so each falls under another prefix, and 62 more
  // characters fill them to 64. No manifest names them, so all ten are orphans.
  for (int i = 0; i < 10; ++i) upload_chunk(fmt::format("{:02x}", i * 20) + std::string(62, 'a'), Bytes(40, 1));
  ASSERT_TRUE(write_folder_meta(layout, key_folder_path(key_id), {{"chunk_bytes", "1000"}}));
  std::int64_t now = latest_write() + hour;
  OrphanPlan confirmed = scan(now).value();
  ASSERT_EQ(confirmed.summary.count, 10u);

  CloudLockHold lost(clock, LockOptions{}, clock.since_boot());
  lost.mark_lost();
  auto refused =
      delete_orphans_locked(layout, key, cache, now, sink, {confirmed.orphans.begin(), confirmed.orphans.end()}, lost);
  // The lost lock is noticed before the first deletion, since another device may by now be working
  // in the folder.
  EXPECT_EQ(error_of(refused), cloud_busy_error);
  EXPECT_EQ(store.calls("delete"), 0);

  store.fail_call("delete", 3, "cloudServerError::500");
  events.clear();
  auto failed = delete_confirmed(confirmed, now);
  EXPECT_EQ(error_of(failed), "cloudServerError::500");
  const DeleteProgress& closing = events.back();
  EXPECT_TRUE(closing.finished);
  EXPECT_EQ(closing.error, "cloudServerError::500");
  // Deletions may be under way side by side when the third one fails, so the exact figures can
  // vary. Objects never tried count neither as completed nor as failed, which is why the sum may
  // stay below ten.
  EXPECT_GE(closing.failed, 1u);
  EXPECT_LE(closing.completed + closing.failed, 10u);
  // Allows for five more calls besides the failing one and those before it, still fewer than the
  // ten a run that ignored the error would make.
  EXPECT_LE(store.calls("delete"), 3 + 5);
  // The recorded size is left alone after a failed run, even though some objects may already be
  // gone.
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key_id)).value().at("chunk_bytes"), "1000");
}

}  // namespace
