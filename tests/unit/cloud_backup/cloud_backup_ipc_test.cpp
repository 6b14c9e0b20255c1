// Cloud backups through the headless runner and the reference backup target:
// a manual backup with its progress, history entry and last-saved time; a
// second one that sends only what changed and keeps a generation; and a
// schedule whose time has come, run by the due-backup command.

#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/keychain.hpp"
#include "core/settings_file.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/snapshot_folder.hpp"
#include "ipc_session_fixture.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives whole sessions of the runner on one temporary home folder. Between sessions only what is
// on disk carries over, and the tests also read and change those files directly.
class CloudBackupIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    // A skip in SetUp also keeps the test body from running, so a build without the plugin or the
    // engine does not fail.
    GTEST_SKIP() << "the reference backup target is not part of this build";
#else
    if (!fs::exists(testkit::built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
    testkit::install_folder_target(data_dir() / "plugins", home / "folder-target.zip");
    fs::create_directories(project);
    // Two files with different roles: the small one is rewritten before each further backup, the 5
    // MB one stays the same so that a later backup can show it is not sent again.
    write("notes.txt", "first");
    write("large.bin", std::string(5 * 1024 * 1024, 'L'));
    // Old enough for its stamp to be trusted by the next backup.
    fs::last_write_time(project / "large.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
#endif
  }

  // Has to be the folder the runner itself uses under this home, since plugins are installed there
  // and settings, history and key file are read from it.
  fs::path data_dir() const { return home / "data" / "app.corvane.desktop"; }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next session starts.
  void write(const std::string& name, const std::string& text) { std::ofstream(project / name) << text; }

  json with_project(std::string name, json args = json::object()) {
    args["projectPath"] = project.string();
    return json{{"cmd", std::move(name)}, {"args", std::move(args)}};
  }
  // Adds the plugin name and lets with_project add the path and wrap both as a command.
  json target_call(std::string name, json args = json::object()) {
    args["pluginName"] = "folder-target";
    return with_project(std::move(name), std::move(args));
  }

  // Answers line up with the commands by index: answers[3] belongs to the fourth command of the
  // list.
  testkit::IpcTranscript run(const std::vector<json>& commands) { return testkit::run_ipc_commands(home, commands); }

  // The phases of the progress events, repeats folded.
  static std::vector<std::string> phases(const testkit::IpcTranscript& session) {
    std::vector<std::string> out;
    for (const auto& event : session.events)
      if (event["event"] == "cloud-backup-progress") {
        std::string phase = event["payload"]["phase"];
        // Only neighbours are folded, so a phase that came back later would appear twice and break
        // the expected order.
        if (out.empty() || out.back() != phase) out.push_back(phase);
      }
    return out;
  }

  // The slot folder's files on the target, read through the plugin.
  std::map<std::string, Bytes> slot_files(const BackupKeyFile& key_file) {
    // Opens the target from the test process with a plugin host of its own, so the check does not
    // rely on what the runner reported.
    plugin::PluginHost host(data_dir() / "plugins");
    PluginCloudStore store = testkit::folder_target_store(host);
    CloudLayout layout = new_cloud_layout(store, key_file.backup_id);
    // Keyed by file name alone. That is enough for one device with one project; files of the same
    // name from two slots would overwrite each other.
    std::map<std::string, Bytes> files;
    auto devices = list_folder_at_path(layout, devices_folder_path(key_file.backup_id)).value();
    EXPECT_EQ(devices.size(), 1u);
    for (const CloudEntry& device : devices) {
      CloudPath device_path = cloud_path_push(devices_folder_path(key_file.backup_id), device.name);
      auto slots = list_folder_at_path(layout, device_path).value();
      for (const CloudEntry& slot : slots) {
        // Plain files beside the slot folders, such as the device's metadata, are not slots.
        if (!slot.is_folder) continue;
        auto listed = list_folder_at_path(layout, cloud_path_push(device_path, slot.name)).value();
        for (const CloudEntry& file : listed)
          if (!file.is_folder && file.name != "_meta") files[file.name] = store.get_file(file.handle).value();
      }
    }
    // Every object the newest manifest references is stored and verifies.
    MemoryKeychain keychain;
    auto unlocked = read_backup_key_file(keychain, data_dir(), "pw");
    EXPECT_TRUE(unlocked) << unlocked.error();
    // Without the key or a current manifest there is nothing to verify, but the files collected so
    // far are still returned.
    if (!unlocked || !files.contains("current")) return files;
    // Looks one chunk up by id and reads its first copy. A missing chunk becomes an error with its
    // id, so the caller's check can name it.
    encrypted_backup::ChunkSource source = [&](const std::string& id) -> ErrorOr<Bytes> {
      auto found = group_chunks_by_prefix(layout, std::span<const std::string>(&id, 1));
      if (!found) return fail(found.error());
      auto copies = found->find(id);
      if (copies == found->end()) return fail_without_code("missing " + id);
      return store.get_file(copies->second.front().handle);
    };
    auto manifest = encrypted_backup::decode_backup_manifest(files["current"], unlocked->file.backup_id, unlocked->key);
    EXPECT_TRUE(manifest) << manifest.error();
    // Collecting gets the chunk source too, because references can lie in stored chunks and not
    // only in the manifest.
    auto ids = encrypted_backup::collect_manifest_references(*manifest, source, unlocked->key);
    EXPECT_TRUE(ids) << ids.error();
    // If collecting failed, the check above has recorded it and the loop runs over an empty set.
    for (const std::string& id : ids.value_or(encrypted_backup::ChunkIdSet{})) {
      auto bytes = source(id);
      EXPECT_TRUE(bytes && encrypted_backup::verify_chunk(*bytes, unlocked->key, id)) << id;
    }
    return files;
  }

  // home must be declared before project, whose path is built from it.
  testkit::TempDir home;
  fs::path project = home / "projects" / "Book";
};

TEST_F(CloudBackupIpcTest, ManualBackupsThenADueScheduleThroughTheReferenceTarget) {
  // The order matters: the key and the plugin's authorization have to exist before the backup. The
  // backup passes an empty passphrase, since the key was created earlier in this same session.
  auto first = run({
      {{"cmd", "register_project"}, {"args", {{"path", project.string()}}}},
      {{"cmd", "create_managed_backup_key"}, {"args", {{"passphrase", "pw"}, {"replace", false}}}},
      {{"cmd", "authorize_backup_target_plugin"}, {"args", {{"pluginName", "folder-target"}}}},
      target_call("backup_project_to_plugin", {{"passphrase", ""}}),
      with_project("get_cloud_last_saved"),
  });
  ASSERT_TRUE(first.answers[3].contains("ok")) << first.answers[3];
  const json summary = first.answers[3]["ok"];
  // Only a lower bound, because the number of pieces the 5 MB file is stored in is not fixed here.
  // The manifest counts as a transferred file too.
  EXPECT_GE(summary["transferred_files"].get<int>(), 3);
  EXPECT_EQ(summary["skipped_files"], 0);
  EXPECT_EQ(phases(first),
            (std::vector<std::string>{"preparing", "encrypting", "checking_remote", "uploading", "completed"}));
  EXPECT_TRUE(first.answers[4]["ok"].contains("folder-target")) << first.answers[4];
  auto entries = load_backup_history(backup_history_path(data_dir())).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "cloud");
  EXPECT_EQ(entries[0].trigger, "manual");
  EXPECT_TRUE(entries[0].ok);
  // Only the id is filled in, as slot_files reads nothing else from it. The id is the answer of
  // the command that created the key.
  BackupKeyFile key_file;
  key_file.backup_id = first.answers[1]["ok"];
  auto after_first = slot_files(key_file);
  // Just current: there was no earlier manifest to keep as a generation.
  EXPECT_EQ(after_first.size(), 1u);

  write("notes.txt", "second");
  // A new session on the same home, so the backup now passes the passphrase. The due command runs
  // right after a 60-minute schedule was set and must find nothing to do.
  auto second = run({
      {{"cmd", "register_project"}, {"args", {{"path", project.string()}}}},
      target_call("backup_project_to_plugin", {{"passphrase", "pw"}}),
      target_call("set_cloud_backup_schedule", {{"passphrase", "pw"}, {"intervalMinutes", 60}}),
      {{"cmd", "run_due_cloud_backups"}, {"args", json::object()}},
  });
  ASSERT_TRUE(second.answers[1].contains("ok")) << second.answers[1];
  // Only the changed small file's pack and the manifest went up; the large
  // file was taken from the target unread.
  EXPECT_EQ(second.answers[1]["ok"]["transferred_files"], 2);
  EXPECT_TRUE(second.answers[2].contains("ok")) << second.answers[2];
  EXPECT_EQ(second.answers[3], json({{"ok", json::array()}})) << "not due before its interval";
  auto after_second = slot_files(key_file);
  EXPECT_EQ(after_second.size(), 2u);
  auto generation = std::find_if(after_second.begin(), after_second.end(),
                                 [](const auto& file) { return file.first.starts_with("g-"); });
  ASSERT_NE(generation, after_second.end());
  // The generation is byte for byte the first backup's current, so the old manifest is kept as it
  // was and not written anew.
  EXPECT_EQ(generation->second, after_first["current"]);

  // The schedule's time has come.
  fs::path settings_json = data_dir() / "settings.json";
  json settings = json::parse(testkit::read_text(settings_json));
  ASSERT_EQ(settings["cloud_backup_schedules"].size(), 1u);
  // A time long past makes the schedule due without waiting an hour. The file is edited between
  // two sessions.
  settings["cloud_backup_schedules"][0]["next_backup_at"] = 1;
  testkit::write_text(settings_json, settings.dump(2));
  write("notes.txt", "third");
  // The due command takes no passphrase of its own; the command before it passes the one for the
  // key in this session.
  auto third = run({
      {{"cmd", "get_managed_backup_key_phrase"}, {"args", {{"passphrase", "pw"}}}},
      {{"cmd", "run_due_cloud_backups"}, {"args", json::object()}},
  });
  EXPECT_EQ(third.answers[1], json({{"ok", json::array({{{"project_path", project.string()}, {"ok", true}}})}}))
      << third.answers[1];
  entries = load_backup_history(backup_history_path(data_dir())).entries;
  // Two manual backups and one scheduled. The due run that found nothing has left no entry.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.back().trigger, "scheduled");
  EXPECT_TRUE(entries.back().ok);
  // current and two generations, one for each backup that followed the first.
  EXPECT_EQ(slot_files(key_file).size(), 3u);
  json stored = json::parse(testkit::read_text(settings_json));
  // The next time has to move on after the run, or the schedule would be due again at every check.
  EXPECT_GT(stored["cloud_backup_schedules"][0]["next_backup_at"].get<std::uint64_t>(), 1u);
}

}  // namespace
}  // namespace corvane
