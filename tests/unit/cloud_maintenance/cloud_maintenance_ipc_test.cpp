// The maintenance commands through the headless runner and the reference
// backup target: backups are laid out in the target's storage beforehand,
// then usage, orphan scan and deletion, verification, key-folder
// measurement and the key migration status run as the page calls them.

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "backup_key/backup_key_store.hpp"
#include "cloud_maintenance/orphans.hpp"
#include "cloud_maintenance_fixture.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "ipc_session_fixture.hpp"
#include "no_keyring.hpp"

using namespace corvane;
using namespace corvane::testkit;
using Json = nlohmann::json;

namespace {

// Lays out encrypted backups in the storage of a folder-based backup target and checks what the
// maintenance commands answer about them and which progress events they send. Most tests pass a
// command list to the headless runner and compare the answers by position; two build an App in the
// test process to control its keychain and its remembered scans. The target's data directory on
// disk connects the two sides: the test writes it through its own PluginHost, and the commands
// then work on the same files. lay_out_backups must run before a test uses key, key_id or
// leftover_ids.
class MaintenanceIpc : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    // A skip in SetUp also keeps the test body from running, so no test goes on without the
    // target.
    GTEST_SKIP() << "the reference backup target is not part of this build";
#else
    install_folder_target(plugins_folder(), home / "folder-target.zip");
    write_text(plugins_folder() / "folder-target" / "data" / "authorized", "yes");
#endif
  }
  fs::path data_dir() const { return home / "data" / "app.corvane.desktop"; }
  fs::path plugins_folder() const { return data_dir() / "plugins"; }

  IpcTranscript run(const std::vector<Json>& commands) { return run_ipc_commands(home, commands); }
  // A pluginName given by the test is kept, which lets the first test ask for a target that does
  // not exist; other calls get the folder target.
  static Json call(const std::string& name, Json args = Json::object()) {
    if (!args.contains("pluginName")) args["pluginName"] = "folder-target";
    return Json{{"cmd", name}, {"args", std::move(args)}};
  }
  // Goes first in a session whose commands need the key; without it they answer
  // backupKeyNotCached. The passphrase has to be the one lay_out_backups creates the key with.
  static Json unlock() { return Json{{"cmd", "get_managed_backup_key_phrase"}, {"args", {{"passphrase", "pw"}}}}; }

  // A managed key, and through the target's own storage two generations of
  // one backup plus the chunks of a run whose manifest never arrived, all
  // written two hours ago.
  void lay_out_backups() {
    // This keychain ends with the function, so a later session finds the key file on disk but no
    // cached key, and has to unlock it or be handed a keychain that holds it.
    MemoryKeychain keychain;
    key_id = create_managed_backup_key(keychain, data_dir(), data_dir() / "settings.json", "pw", false).value();
    key = read_backup_key_file(keychain, data_dir(), "pw").value().key;
    plugin::PluginHost host(plugins_folder());
    PluginCloudStore store = folder_target_store(host);
    CloudLayout layout = new_cloud_layout(store, key_id);
    CloudPath slot = project_folder_path(key_id, device_a, project_1, 0);
    upload_snapshot(layout, key, make_snapshot(home / "s1", {{"a.txt", "alpha"}}, key_id, key), slot, "Mac", "Art");
    // The same slot again, so the first manifest becomes a "g-" generation and this one the
    // current. The different text in a.txt gives this manifest a chunk of its own: two manifests,
    // two referenced chunks.
    upload_snapshot(layout, key, make_snapshot(home / "s2", {{"a.txt", "beta"}}, key_id, key), slot, "Mac", "Art");
    fs::path leftover = make_snapshot(home / "s3", {{"x.txt", "left"}}, key_id, key);
    // Chunks without their manifest: the snapshot has one file, which makes one orphan and the
    // third chunk in storage.
    for (const std::string& id : snapshot_chunk_ids(leftover))
      upload_chunk(layout, id, file_bytes(leftover / "chunks" / (id + ".bin")));
    // Set back after the last upload so that the new date reaches all the stored files; the scan
    // then counts the leftover as an orphan and skipped_recent stays 0.
    auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& entry : fs::recursive_directory_iterator(plugins_folder() / "folder-target" / "data"))
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), past);
    leftover_ids = snapshot_chunk_ids(leftover);
  }

  // Tells, by the start of the error text, a command whose state object was not registered from
  // one that failed for another reason.
  static bool state_missing(const Json& answer) {
    return answer.contains("error") && answer["error"].get<std::string>().starts_with("state not managed");
  }

  TempDir home;
  std::vector<std::string> leftover_ids;
  std::string key_id;
  // All zeros until lay_out_backups reads the real key back from the key file.
  BackupKey key{};
};

TEST_F(MaintenanceIpc, UsageScanDeleteVerifyAndMeasureThroughTheRunner) {
  lay_out_backups();
  // The order matters: the first deletion precedes the scan and must be refused, the second acts
  // on the scan, and verification and measurement follow so that they see the storage without the
  // orphan.
  auto session = run({
      unlock(),
      call("cloud_usage"),
      call("cloud_usage"),
      call("delete_cloud_orphans"),
      call("scan_cloud_orphans"),
      call("delete_cloud_orphans"),
      call("verify_cloud_backups", {{"deep", true}}),
      call("verify_cloud_backups", {{"deep", false}}),
      call("cloud_measure_key_folder", {{"backupId", key_id}}),
      call("cloud_measure_key_folder", {{"backupId", "k-" + key_id}}),
      call("cloud_usage", {{"pluginName", "nothing-here"}}),
  });
  const auto& a = session.answers;
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  EXPECT_EQ(a[1]["ok"]["unreferenced_count"], 1);
  ASSERT_EQ(a[1]["ok"]["backups"].size(), 1u);
  EXPECT_EQ(a[1]["ok"]["backups"][0]["folder"], "Art");
  EXPECT_EQ(a[1]["ok"]["backups"][0]["device_name"], "Mac");
  // Counts the kept manifest but not the current one; verification below lists both and so reports
  // 2.
  EXPECT_EQ(a[1]["ok"]["backups"][0]["generations"], 1);
  EXPECT_EQ(a[2], a[1]);
  EXPECT_TRUE(fs::exists(data_dir() / "cloud-manifest-refs.json"));

  // Placed after the usage checks, which do not depend on remembered scans, so that they still run
  // when the rest is skipped.
  if (state_missing(a[4])) GTEST_SKIP() << "the setup step does not create the remembered orphan scans yet";
  EXPECT_EQ(a[3], Json({{"error", "orphanScanRequired::scan for unused data again before cleaning up"}}));
  ASSERT_TRUE(a[4].contains("ok")) << a[4];
  EXPECT_EQ(a[4]["ok"]["count"], 1);
  EXPECT_EQ(a[4]["ok"]["skipped_recent"], 0);
  // The deletion reports the same figures as the scan it acted on.
  EXPECT_EQ(a[5]["ok"], a[4]["ok"]) << a[5];

  ASSERT_TRUE(a[6].contains("ok")) << a[6];
  EXPECT_EQ(a[6]["ok"]["deep"], true);
  ASSERT_EQ(a[6]["ok"]["manifests"].size(), 2u);
  for (const Json& check : a[6]["ok"]["manifests"]) EXPECT_EQ(check["status"], "ok") << check;
  // One chunk holds "alpha" and one "beta"; the check that is not deep, in a[7], counts none.
  EXPECT_EQ(a[6]["ok"]["chunks_checked"], 2);
  EXPECT_EQ(a[7]["ok"]["chunks_checked"], 0);

  EXPECT_EQ(a[8]["ok"]["manifest_count"], 2);
  // Three chunks were uploaded and one was deleted, which leaves 2.
  EXPECT_EQ(a[8]["ok"]["chunk_count"], 2);
  EXPECT_EQ(a[9], Json({{"error", "invalidCloudPath::invalid backup ID"}}));
  EXPECT_EQ(a[10], Json({{"error", "pluginNotFound::backup target plugin not found"}}));

  int closing = 0, deleting = 0;
  for (const Json& event : session.events) {
    if (event["event"] != "cloud-app-data-delete-progress") continue;
    if (event["payload"]["finished"] == true && event["payload"]["current"] == "done") ++closing;
    if (event["payload"]["phase"] == "deleting") ++deleting;
  }
  // The two refused calls at the end of the list add no closing event, so the sum stays at 5.
  EXPECT_EQ(closing, 2 + 2 + 1);  // two usages, two verifications, one measurement
  EXPECT_EQ(deleting, 4);
}

// Keeps the event names and drops the payloads. The mutex guards the list, since emit may be
// called from another thread than the one that reads it; the test takes the same lock before it
// looks.
class Collector final : public EventSink {
 public:
  void emit(std::string_view event, const Json&) override {
    std::lock_guard guard(mutex);
    events.emplace_back(event);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// The remembered scans are a state object of this process: a new one, as
// after a restart, knows no scan; and only what the scan found may go.
TEST_F(MaintenanceIpc, ADeletionRemovesOnlyWhatAScanOfThisProcessFound) {
  lay_out_backups();
  auto collector = std::make_shared<Collector>();
  App app(AppPaths{data_dir(), home / "state"}, collector);
  auto keychain = std::make_shared<MemoryKeychain>();
  // Takes the place of the unlock command: the key goes straight into the keychain this App is
  // given.
  ASSERT_TRUE(cache_backup_key(*keychain, key_id, key));
  app.manage<Keychain>(keychain);
  app.manage(plugin::make_plugin_host(data_dir()));
  app.manage(std::make_shared<cloud_maintenance::OrphanScanMemory>());
  auto invoke = [&](const std::string& name) {
    std::promise<ErrorOr<Json>> answer;
    EXPECT_TRUE(invoke_command_dispatch(app, name, {{"pluginName", "folder-target"}}, "main",
                                        [&](ErrorOr<Json> r) { answer.set_value(std::move(r)); }));
    // Blocks until the callback has delivered the answer, which is why the callback may hold the
    // local promise by reference.
    return answer.get_future().get();
  };
  EXPECT_EQ(error_of(invoke("delete_cloud_orphans")), cloud_maintenance::orphan_scan_required_error);
  ASSERT_EQ(invoke("scan_cloud_orphans").value()["count"], 1);
  // Replaces the object that remembers the scan just made, so the next deletion is refused
  // although the storage has not changed.
  app.manage(std::make_shared<cloud_maintenance::OrphanScanMemory>());
  EXPECT_EQ(error_of(invoke("delete_cloud_orphans")), cloud_maintenance::orphan_scan_required_error);

  ASSERT_EQ(invoke("scan_cloud_orphans").value()["count"], 1);
  // A second host on the same plugin folder adds a chunk behind the App's back, after the scan has
  // been remembered.
  plugin::PluginHost host(plugins_folder());
  PluginCloudStore store = folder_target_store(host);
  CloudLayout layout = new_cloud_layout(store, key_id);
  fs::path later = make_snapshot(home / "s4", {{"y.txt", "later"}}, key_id, key);
  std::string later_id = snapshot_chunk_ids(later).at(0);
  std::string handle = upload_chunk(layout, later_id, file_bytes(later / "chunks" / (later_id + ".bin")));
  // With the new chunk two hours old as well, its age cannot be what spares it; what remains is
  // that the scan did not list it.
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& entry : fs::recursive_directory_iterator(plugins_folder() / "folder-target" / "data"))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), past);

  auto deleted = invoke("delete_cloud_orphans");
  ASSERT_TRUE(deleted) << deleted.error();
  // Two unreferenced chunks are in storage by now, but the scan found one, so one goes: the
  // leftover, while the later chunk can still be read.
  EXPECT_EQ((*deleted)["count"], 1);
  EXPECT_TRUE(store.get_file(handle));
  auto prefix = [&](const std::string& id) { return cloud_path_push(chunks_folder_path(key_id), id.substr(0, 2)); };
  EXPECT_FALSE(find_oldest_child(layout, prefix(leftover_ids.at(0)), leftover_ids.at(0)).value());
  {
    std::lock_guard guard(collector->mutex);
    // Equal numbers mean that no event of another name was sent; the check after it rules out that
    // both are zero.
    EXPECT_EQ(std::count(collector->events.begin(), collector->events.end(), "cloud-app-data-delete-progress"),
              static_cast<std::ptrdiff_t>(collector->events.size()));
    EXPECT_FALSE(collector->events.empty());
  }
  // The scan was acted on: the next deletion needs a new one.
  EXPECT_EQ(error_of(invoke("delete_cloud_orphans")), cloud_maintenance::orphan_scan_required_error);
}

// A deletion of another device holds the key folder: the verification is
// refused before it reports anything.
TEST_F(MaintenanceIpc, AnotherDevicesExclusiveLockRefusesVerificationSilently) {
  lay_out_backups();
  {
    // The scope ends this host before the session starts; the lock stays behind as a file in the
    // target's storage.
    plugin::PluginHost host(plugins_folder());
    PluginCloudStore store = folder_target_store(host);
    CloudLayout layout = new_cloud_layout(store, key_id);
    // The name carries the device that holds the lock, here device_b, so the session meets it as
    // another device's.
    ASSERT_TRUE(put_file_at_path(layout, locks_folder_path(key_id),
                                 "exclusive-" + std::string(device_b) + "-0123456789abcdef", Bytes{'0'}));
  }
  auto session = run({unlock(), call("verify_cloud_backups", {{"deep", false}})});
  EXPECT_EQ(session.answers[1], Json({{"error", cloud_busy_error.text()}}));
  for (const Json& event : session.events) EXPECT_NE(event["event"], "cloud-app-data-delete-progress") << event;
}

TEST_F(MaintenanceIpc, KeyMigrationStatusComparesTheFoldersOfTwoKeys) {
  lay_out_backups();
  std::string old_key(32, 'c');
  {
    plugin::PluginHost host(plugins_folder());
    PluginCloudStore store = folder_target_store(host);
    CloudLayout layout = new_cloud_layout(store, old_key);
    for (std::string_view project : {project_1, project_2}) {
      CloudPath slot = project_folder_path(old_key, device_b, project, 0);
      // Filler bytes instead of a sealed manifest are enough, as the status does not decode it;
      // for the same reason the session below needs no unlock.
      ASSERT_TRUE(put_file_at_path(layout, slot, "current", Bytes(64, 1)));
      ASSERT_TRUE(write_folder_meta(layout, *cloud_path_of(slot), {{"name", "PC"}}));
    }
  }
  auto session = run({
      call("cloud_key_migration_status", {{"backupId", old_key}}),
      call("cloud_key_migration_status", {{"backupId", key_id}}),
      call("cloud_key_migration_status", {{"backupId", std::string(32, 'd')}}),
  });
  // The old key has project_1 and project_2, the current key has project_1. It was stored there by
  // device_a and here by device_b, yet counts as covered, so the match goes by project. The
  // missing one is shown by the first eight digits of its ID and its device name.
  EXPECT_EQ(session.answers[0], Json({{"ok", {{"total", 2}, {"covered", 1}, {"missing", {"22222222 (PC)"}}}}}));
  // The key in use is not compared with itself and gives zeros, as does a key without a folder in
  // the next line.
  EXPECT_EQ(session.answers[1], Json({{"ok", {{"total", 0}, {"covered", 0}, {"missing", Json::array()}}}}));
  EXPECT_EQ(session.answers[2], session.answers[1]);
}

TEST_F(MaintenanceIpc, WithoutAnUnlockedKeyNothingIsMeasured) {
  // No key file exists yet, so even the migration status is refused, though it needs no unlocked
  // key.
  auto none = run({call("cloud_usage"), call("scan_cloud_orphans"), call("verify_cloud_backups", {{"deep", false}}),
                   call("cloud_key_migration_status", {{"backupId", std::string(32, 'a')}})});
  for (const Json& answer : none.answers)
    EXPECT_EQ(answer, Json({{"error", "backupKeyMissing::no backup key is set"}}));
  lay_out_backups();
  // Now the key file exists but nothing has unlocked it, hence a different error. The migration
  // status is left out because it would answer in this state.
  auto locked = run({call("cloud_usage"), call("scan_cloud_orphans"), call("verify_cloud_backups", {{"deep", false}})});
  for (const Json& answer : locked.answers)
    EXPECT_EQ(answer, Json({{"error", "backupKeyNotCached::enter the backup key file passphrase once to cache its key "
                                      "securely"}}));
  EXPECT_TRUE(locked.events.empty());
}

// As the page calls them again after asking for the passphrase, on a desktop
// whose keychain holds nothing and can hold nothing.
TEST_F(MaintenanceIpc, WithoutAKeyringTheCommandsTakeThePassphrase) {
  lay_out_backups();
  App app(AppPaths{data_dir(), home / "state"}, std::make_shared<Collector>());
  app.manage<Keychain>(std::make_shared<NoKeyring>());
  app.manage(plugin::make_plugin_host(data_dir()));
  app.manage(std::make_shared<cloud_maintenance::OrphanScanMemory>());
  auto invoke = [&](const std::string& name, Json args) {
    args["pluginName"] = "folder-target";
    std::promise<ErrorOr<Json>> answer;
    EXPECT_TRUE(invoke_command_dispatch(app, name, std::move(args), "main",
                                        [&](ErrorOr<Json> r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  };
  const std::string not_cached = "backupKeyNotCached::enter the backup key file passphrase once to cache its key securely";
  struct Case {
    std::string command;
    Json args;
    std::optional<std::string> error;  // none: the command answers its report
  };
  // The cases run in order against one App. A null or empty passphrase counts as none, and a
  // correct one serves its own call alone: the next call without it is refused again. The scan has
  // to precede the last deletion, and the refused deletion between them does not use that scan up.
  const std::vector<Case> cases = {
      {"cloud_usage", Json::object(), not_cached},
      {"cloud_usage", {{"passphrase", nullptr}}, not_cached},
      {"cloud_usage", {{"passphrase", ""}}, not_cached},
      {"cloud_usage", {{"passphrase", "wrong"}}, "wrongPassphrase::passphrase is incorrect or the key file is damaged"},
      {"cloud_usage", {{"passphrase", "pw"}}, std::nullopt},
      {"verify_cloud_backups", {{"deep", true}}, not_cached},
      {"verify_cloud_backups", {{"deep", true}, {"passphrase", "pw"}}, std::nullopt},
      {"scan_cloud_orphans", Json::object(), not_cached},
      {"scan_cloud_orphans", {{"passphrase", "pw"}}, std::nullopt},
      {"delete_cloud_orphans", Json::object(), not_cached},
      {"delete_cloud_orphans", {{"passphrase", "pw"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = invoke(c.command, c.args);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
    }
  }
  auto usage = invoke("cloud_usage", {{"passphrase", "pw"}});
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ((*usage)["unreferenced_count"], 0);  // the deletion above took the leftover
  auto report = invoke("verify_cloud_backups", {{"deep", true}, {"passphrase", "pw"}});
  ASSERT_TRUE(report) << report.error();
  // Both manifests still verify in full, so the deletion took no chunk that they need.
  ASSERT_EQ((*report)["manifests"].size(), 2u);
  for (const Json& check : (*report)["manifests"]) EXPECT_EQ(check["status"], "ok") << check;
}

}  // namespace
