// Verification of the backups of a key folder, structural and deep.

#include <gtest/gtest.h>

#include "cloud_maintenance/reference_walk.hpp"
#include "cloud_maintenance/verification.hpp"
#include "cloud_maintenance_fixture.hpp"
#include "error_text.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// Verifies the backups of a key folder in two depths: the structural one reads manifests and
// compares their references with the listed chunks, the deep one also downloads each referenced
// chunk and tries its content. Every manifest gets a check that is "ok", "broken" when the stored
// data is at fault, or "unverified" when the store could not deliver it. Tests damage the store
// between runs and compare both depths. The cache is shared by the runs of a test, so they also
// show that a remembered manifest does not hide a later change.
class MaintenanceVerify : public MaintenanceFixture {
 protected:
  // A failed run is recorded as a test failure and answered with an empty report, so callers that
  // index into the manifests first check their number or rely on a run that succeeds.
  VerifyReport verify(bool deep) {
    auto report = verify_backups_locked(layout, key, sink, cache, deep);
    EXPECT_TRUE(report) << report.error();
    return report.value_or(VerifyReport{});
  }
  const ManifestCheck& check_of(const VerifyReport& report, const std::string& id) {
    for (const ManifestCheck& check : report.manifests)
      if (check.manifest_id == id) return check;
    ADD_FAILURE() << "no check of " << id;
    static ManifestCheck none;
    return none;
  }
  // Replaces the content of every stored copy of the chunk.
  void overwrite_chunk(const std::string& id, const Bytes& bytes) {
    // An upload adds an object beside those of the same name, so the old copies have to go first
    // or a good one would remain.
    remove_chunk(id);
    upload_chunk(id, bytes);
  }
  RefCache cache;
};

TEST_F(MaintenanceVerify, ASoundStoreIsOkInBothDepthsInItsOrder) {
  Scenario made = build_scenario();
  VerifyReport structural = verify(false);
  EXPECT_EQ(structural.chunks_checked, 0u);
  std::vector<std::string> order;
  for (const ManifestCheck& check : structural.manifests) {
    EXPECT_EQ(check.status, "ok") << check.manifest_id << " " << check.detail.value_or("");
    order.push_back(fmt::format("{}/{}/{}", check.folder, check.device_name,
                                check.generation ? std::to_string(*check.generation) : "current"));
  }
  ASSERT_EQ(order.size(), 5u);
  // The first two are the Mac slot and its second copy, which look alike here because the copy
  // number is not in the text. The generation follows after both.
  EXPECT_EQ(order[0], "Illustrations/Mac/current");
  EXPECT_EQ(order[1], "Illustrations/Mac/current");
  EXPECT_TRUE(order[2].starts_with("Illustrations/Mac/1"));
  EXPECT_EQ(order[3], "Large/PC/current");
  EXPECT_EQ(order[4], "Notes/PC/current");
  // Counts the chunks the files need, which for this manifest are named in a separately stored
  // shard.
  EXPECT_EQ(check_of(structural, manifest_id(sharded_slot)).total_chunks, 3u);

  events.clear();
  VerifyReport deep = verify(true);
  // A set, because a chunk used by several backups is downloaded and checked once.
  std::set<std::string> referenced;
  for (const fs::path& snapshot : {made.first, made.second, made.copy, made.sharded})
    for (const std::string& id : references(snapshot)) referenced.insert(id);
  EXPECT_EQ(deep.chunks_checked, referenced.size());
  for (const ManifestCheck& check : deep.manifests) EXPECT_EQ(check.status, "ok") << check.manifest_id;
  auto steps = event_steps();
  EXPECT_EQ(steps.front(), "verifying/manifests/0/0");
  EXPECT_EQ(steps[1], "verifying/chunks-list/0/256");
  // Step 1 is prefix 0, so prefix 255 is step 256. The five manifests then take steps 257 to 262,
  // from 0 of 5 to 5 of 5, and the chunks begin at 263.
  EXPECT_EQ(steps[256], "verifying/chunks-list/255/256");
  EXPECT_EQ(steps[257], "verifying/manifests/0/5");
  EXPECT_EQ(steps[262], "verifying/manifests/5/5");
  EXPECT_EQ(steps[263], fmt::format("verifying/chunks/0/{}", referenced.size()));
  EXPECT_EQ(steps.back(), fmt::format("verifying/chunks/{0}/{0}", referenced.size()));
}

TEST_F(MaintenanceVerify, ACorruptChunkBreaksEveryBackupThatNeedsItOnlyInDeepMode) {
  Scenario made = build_scenario();
  std::string shared = references(made.second).front();
  // As long as the real chunk, so the listed size gives nothing away and only reading the content
  // shows the damage.
  Bytes garbage(stored_size(shared), 0x5a);
  overwrite_chunk(shared, garbage);
  VerifyReport structural = verify(false);
  for (const ManifestCheck& check : structural.manifests) {
    EXPECT_EQ(check.status, "ok");
    EXPECT_EQ(check.detail, std::nullopt);
  }
  EXPECT_TRUE(structural.broken_copies.empty());
  VerifyReport deep = verify(true);
  // The damaged copy is named, for the next backup to store a fresh one.
  EXPECT_EQ(deep.broken_copies, std::set<std::string>{chunk_handle(shared)});
  // Both slots hold the same files, so one damaged chunk breaks both; the second copy uses other
  // chunks and stays ok.
  for (const Slot& slot : {mac_slot, pc_slot}) {
    const ManifestCheck& check = check_of(deep, manifest_id(slot));
    EXPECT_EQ(check.status, "broken");
    EXPECT_EQ(check.corrupt, 1u);
    EXPECT_TRUE(check.detail.value_or("").starts_with("corruptBackupChunk::backup chunk " + shared))
        << check.detail.value_or("");
  }
  EXPECT_EQ(check_of(deep, manifest_id(copy_slot)).status, "ok");
}

TEST_F(MaintenanceVerify, AFailedDownloadLeavesTheBackupUnverified) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  // The first download is the manifest and the second is the chunk, so the manifest is known when
  // the failure comes.
  store.fail_call("get_file", 2, "http request failed: reset");
  VerifyReport deep = verify(true);
  ASSERT_EQ(deep.manifests.size(), 1u);
  const ManifestCheck& check = deep.manifests[0];
  // A lost connection says nothing about the stored data, so the backup is not called broken.
  EXPECT_EQ(check.status, "unverified");
  EXPECT_EQ(check.unreadable, 1u);
  EXPECT_EQ(check.detail, "http request failed: reset");

  // A manifest that cannot be downloaded is unverified too.
  store.fail_call("get_file", 1, "http request failed: reset");
  VerifyReport structural = verify(false);
  EXPECT_EQ(structural.manifests[0].status, "unverified");
  // Without the manifest no references are known, hence no chunks to count.
  EXPECT_EQ(structural.manifests[0].total_chunks, 0u);
}

TEST_F(MaintenanceVerify, ListedSizesOutsideASealedChunksRangeAreBad) {
  fs::path made = snapshot({{"a.txt", "alpha"}});
  upload(made, mac_slot);
  std::string id = references(made).front();
  struct Case {
    std::size_t size;
    bool hidden;
    std::uint64_t bad;
  };
  // Both ends of the range are allowed: 28 and 4,194,332 bytes pass, one byte less or more is bad.
  // The last case has 27 bytes again, but the store hides the size, and an unknown size is not
  // held against the chunk.
  for (Case c : {Case{27, false, 1}, Case{28, false, 0}, Case{4'194'332, false, 0}, Case{4'194'333, false, 1},
                 Case{27, true, 0}}) {
    overwrite_chunk(id, Bytes(c.size, 1));
    if (c.hidden) store.hide_size(chunk_handle(id));
    // Structural on purpose: the filler bytes would fail a deep check whatever their length.
    VerifyReport report = verify(false);
    EXPECT_EQ(report.manifests[0].bad_size, c.bad) << c.size;
    EXPECT_EQ(report.manifests[0].status, c.bad ? "broken" : "ok") << c.size;
  }
}

// A restore passes over a bad copy to a good one of the same name, so such a
// copy beside a good one must not make the backup look broken.
TEST_F(MaintenanceVerify, ABadCopyBesideAGoodOneLeavesTheBackupOk) {
  fs::path made = snapshot({{"a.txt", "alpha"}});
  upload(made, mac_slot);
  std::string id = references(made).front();
  std::uint64_t size = stored_size(id);
  const std::string good = chunk_handle(id);
  // One copy is bad by its length, which the listing shows; the other has the right length and
  // only its content is wrong. The first is still there when the second is added.
  for (const Bytes& bad : {Bytes(10, 1), Bytes(size, 0x5a)}) {
    upload_chunk(id, bad);  // listed after the good copy
    for (bool deep : {false, true}) {
      VerifyReport report = verify(deep);
      ASSERT_EQ(report.manifests.size(), 1u);
      EXPECT_EQ(report.manifests[0].status, "ok") << bad.size() << " " << report.manifests[0].detail.value_or("");
      EXPECT_EQ(report.manifests[0].bad_size, 0u);
      // The set may name the bad copy, but naming the good one would have it replaced for no
      // reason.
      EXPECT_FALSE(report.broken_copies.contains(good)) << bad.size();
    }
  }
  // With the good object gone the same bad content does break the backup, so the results above
  // were due to the good copy.
  remove_chunk(id);
  upload_chunk(id, Bytes(size, 0x5a));
  EXPECT_EQ(verify(true).manifests[0].status, "broken");
}

TEST_F(MaintenanceVerify, WithoutAChunkAreaEveryReferenceIsMissing) {
  Scenario made = build_scenario();
  store.remove(resolve_cloud_folder(layout, chunks_folder_path(key_id), false).value().value());
  // The new layout carries nothing it looked up before the folder was removed.
  CloudLayout fresh(store, key_id, clock);
  events.clear();
  VerifyReport report = verify_backups_locked(fresh, key, sink, cache, false).value();
  const ManifestCheck& sharded = check_of(report, manifest_id(sharded_slot));
  EXPECT_EQ(sharded.status, "broken");
  // Shards are kept in the chunk area too, so this manifest fails before its chunk references are
  // known. That is why its missing count stays 0, while the plain Mac manifest below counts every
  // chunk.
  EXPECT_TRUE(sharded.detail.value_or("").starts_with("missingBackupChunk::cloud backup is missing manifest shard "));
  EXPECT_EQ(sharded.missing, 0u);
  const ManifestCheck& mac = check_of(report, manifest_id(mac_slot));
  EXPECT_EQ(mac.status, "broken");
  EXPECT_EQ(mac.missing, mac.total_chunks);
  EXPECT_EQ(mac.total_chunks, references(made.second).size());
  // There is no folder to list, so the 256 prefix steps are left out.
  for (const std::string& step : event_steps()) EXPECT_FALSE(step.starts_with("verifying/chunks-list")) << step;
}

TEST_F(MaintenanceVerify, AManifestRewrittenInPlaceIsReadAgainDespiteTheCache) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  // Fills the cache with the sound manifest, which a careless lookup would find again below.
  verify(false);
  // With the time held still, the rewritten file cannot be told from the old one by its modified
  // time.
  store.freeze_modified_times(true);
  std::string folder = resolve_cloud_folder(layout, mac_slot.path(), false).value().value();
  ASSERT_TRUE(store.put_file(folder, "current", std::nullopt, Bytes(90, 7)));
  VerifyReport report = verify(false);
  EXPECT_EQ(report.manifests[0].status, "broken");
  EXPECT_TRUE(report.manifests[0].detail.value_or("").starts_with("corruptBackupManifest::"))
      << report.manifests[0].detail.value_or("");
}

// A manifest the key does not open is damaged when the key opens its
// project's sealed name, as a restore says too; otherwise it is another
// key's.
TEST_F(MaintenanceVerify, AManifestTheKeyDoesNotOpenIsDamagedOrAnotherKeys) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  upload(snapshot({{"b.txt", "beta"}}), pc_slot, "PC", "Notes");
  for (const Slot& slot : {mac_slot, pc_slot}) {
    CloudEntry current = find_oldest_child(layout, slot.path(), "current").value().value();
    Bytes damaged = store.get_file(current.handle).value();
    // Flips a single bit in the middle, enough for the decryption to fail while name and length
    // stay the same.
    damaged[damaged.size() / 2] ^= 0x40;
    ASSERT_TRUE(put_file_at_path(layout, slot.path(), "current", damaged));
  }
  BackupKey other = key;
  other[0] ^= 1;
  // Only the PC's project name is sealed with the other key. Both manifests fail in the same way,
  // so the name is what leads to two different codes.
  ASSERT_TRUE(write_folder_meta(layout, pc_slot.path(), encode_cloud_project_name(other, "Notes").value()));
  VerifyReport report = verify(false);
  struct Case {
    Slot slot;
    std::string code;
  };
  for (const Case& c : {Case{mac_slot, "corruptBackupManifest"}, Case{pc_slot, "wrongBackupKey"}}) {
    const ManifestCheck& check = check_of(report, manifest_id(c.slot));
    EXPECT_EQ(check.status, "broken") << c.code;
    // The detail is turned back into an Error so that the code itself is compared and not just the
    // start of the text.
    EXPECT_EQ(error_code(Error::from_text(check.detail.value_or(""))), c.code) << check.detail.value_or("");
  }
}

// Between the verification's listings and its first manifest read another
// device stores new objects, keeps "current" as a generation, replaces it and
// prunes the oldest generation: none of that is damage. The new manifest is
// plain in one round and sharded (its shard and chunk list new too) in the
// other.
TEST_F(MaintenanceVerify, AnotherDevicesBackupRunningMeanwhileShowsNoDamage) {
  fs::path previous = snapshot({{"a.txt", "alpha two"}});
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  // Makes "alpha" the generation that the first round prunes and "alpha two" the "current" that it
  // keeps.
  upload(previous, mac_slot);
  for (bool deep : {false, true}) {
    fs::path next = deep ? sharded_snapshot() : snapshot({{"a.txt", "alpha three"}, {"c.txt", "gamma"}});
    // Noted before the run, because the upload in the callback adds a newer generation that must
    // stay.
    CloudEntry pruned = oldest_generation(mac_slot);
    OtherDeviceAtFirstRead other(store, [&] {
      upload(next, mac_slot);
      store.remove(pruned.handle);
    });
    CloudLayout verifying(other, key_id, clock);
    auto report = verify_backups_locked(verifying, key, sink, cache, deep);
    ASSERT_TRUE(report) << report.error();
    // The new "current" and the one it replaced. The pruned generation was listed at the start but
    // is dropped from the report instead of being called damaged.
    ASSERT_EQ(report->manifests.size(), 2u) << deep;
    for (const ManifestCheck& check : report->manifests) {
      EXPECT_EQ(check.status, "ok") << deep << " " << check.manifest_id << " " << check.detail.value_or("");
      EXPECT_EQ(check.missing, 0u) << deep;
      EXPECT_NE(check.manifest_id, manifest_id(mac_slot, pruned.name)) << deep;
    }
    EXPECT_EQ(check_of(*report, manifest_id(mac_slot)).total_chunks, references(next).size()) << deep;
    std::set<std::string> needed;
    for (const fs::path& kept : {previous, next})
      for (const std::string& id : references(kept)) needed.insert(id);
    // Chunks stored after the first listing are checked as well, so the deep count covers the kept
    // backup and the new one.
    if (deep) EXPECT_EQ(report->chunks_checked, needed.size());
    // What was just uploaded is the "current" that the next round turns into a generation.
    previous = next;
  }

  // An object still missing when listed again after the reads is.
  remove_chunk(references(previous).back());
  EXPECT_EQ(check_of(verify(false), manifest_id(mac_slot)).status, "broken");
}

// An error counts as broken only with one of these codes in front of "::". The bare word
// "wrongBackupKey" has no code and is refused, and "notFound::gone" has one that speaks of the
// store, not of the backup.
TEST(MaintenanceBrokenErrors, TheStoredBackupsOwnFaultsAreBroken) {
  for (std::string_view error : {"wrongBackupKey::x", "invalidBackupManifest::x", "backupIdMismatch::x",
                                 "unsupportedBackupVersion::x", "unsafeRestorePath::x", "missingBackupChunk::x",
                                 "corruptBackupChunk::x", "corruptBackupManifest::x"})
    EXPECT_TRUE(is_broken_backup_error(Error::from_text(error))) << error;
  // A text without a code comes from the store or its plugin: the walk gives
  // each failed decryption of a manifest, shard or chunk list its code.
  for (std::string_view error : {"http request failed", "reference cache is unavailable", "notFound::gone",
                                 "wrongBackupKey", "decryption", "decryption failed (wrong key or corrupted data)"})
    EXPECT_FALSE(is_broken_backup_error(Error::from_text(error))) << error;
}

}  // namespace
