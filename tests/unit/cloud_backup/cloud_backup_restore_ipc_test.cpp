// Listing, restoring and deleting cloud backups through the headless runner
// and the reference backup target, with backups laid out on the target as a
// backup run leaves them: the page's road from the restore dialog to an
// opened project, and the deletions of the stored-data window.

#include "backup_key/backup_key_store.hpp"
#include "cloud_backup_store_fixture.hpp"
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvane;
using namespace corvane::testkit;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The engine rewrites its scan state when it opens a folder; the working
// files and the repository must be as backed up.
std::map<std::string, std::string> backed_up_files(const fs::path& folder) {
  auto digest = tree_digest(folder);
  std::erase_if(digest, [](const auto& entry) { return entry.first.starts_with(".zarn/state/"); });
  return digest;
}

TEST(CloudRestoreIpc, ListRestoreAndDeleteThroughTheRunner) {
#ifndef CORVANE_FOLDER_TARGET_DIR
  GTEST_SKIP() << "the reference backup target is not part of this build";
#else
  if (!fs::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  TempDir home;
  fs::path data = home / "data" / "app.corvane.desktop";
  install_folder_target(data / "plugins", home / "folder-target.zip");
  fs::path project = home / "projects" / "Book";
  write_project_file(project / "a.txt", "hello");
  write_project_file(project / "art" / "cover.psd", random_content(700'000, 7));
  fs::path parent = home / "restores";
  fs::create_directories(parent);

  IpcSession ipc("corvane-ipc-test", ipc_environment(home));
  const Json target{{"pluginName", "folder-target"}};
  ASSERT_TRUE(ipc.call("register_project", {{"path", project.string()}}).contains("ok"));
  // Backups are made of projects with a save point.
  Json saved = ipc.call("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  ASSERT_TRUE(ipc.call("create_managed_backup_key", {{"passphrase", "pw"}, {"replace", false}}).contains("ok"));
  // Before the target is connected the listing connects it.
  EXPECT_EQ(ipc.call("list_cloud_backup_folders", target), Json({{"ok", Json::array()}}));
  Json identity = ipc.call("get_device_identity")["ok"];
  DeviceIdentity device{.device_id = identity["device_id"], .name = identity["name"]};

  // Three backups of the project, as this device's backup runs leave them.
  MemoryKeychain keychain;
  UnlockedBackupKey key = read_backup_key_file(keychain, data, "pw").value();
  plugin::PluginHost host{data / "plugins"};
  PluginCloudStore store = folder_target_store(host);
  BackupStoreFixture fixture(store, system_cloud_clock(), key.file.backup_id, key.key);
  const std::string repository(32, '7');
  ASSERT_TRUE(fixture.back_up(project, device, repository, 0, "Book"));
  write_project_file(project / "a.txt", "second");
  ASSERT_TRUE(fixture.back_up(project, device, repository, 0, "Book"));
  write_project_file(project / "a.txt", "third");
  auto last = fixture.back_up(project, device, repository, 0, "Book");
  ASSERT_TRUE(last) << last.error();
  auto latest = backed_up_files(project);

  Json listed = ipc.call("list_cloud_backup_folders", target);
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 3u) << listed;
  EXPECT_EQ(listed["ok"][0]["manifest_id"], last->reference);
  EXPECT_EQ(listed["ok"][0]["name"], "Book");
  EXPECT_EQ(listed["ok"][0]["this_device"], true);
  EXPECT_EQ(listed["ok"][0]["device_name"], device.name);
  const std::string newer_generation = listed["ok"][1]["manifest_id"];
  const std::string older_generation = listed["ok"][2]["manifest_id"];
  EXPECT_GT(listed["ok"][1]["generation"].get<std::uint64_t>(), listed["ok"][2]["generation"].get<std::uint64_t>());

  Json restored = ipc.call("restore_project_from_plugin", {{"pluginName", "folder-target"},
                                                           {"manifestId", last->reference},
                                                           {"destParentPath", parent.string()},
                                                           {"passphrase", ""}});
  ASSERT_TRUE(restored.contains("ok")) << restored;
  fs::path folder = fs::canonical(parent) / "Book";
  EXPECT_EQ(restored["ok"]["path"], folder.string());
  EXPECT_EQ(restored["ok"]["name"], "Book");
  EXPECT_EQ(backed_up_files(folder), latest);
  EXPECT_TRUE(fs::exists(folder / "art" / "cover.psd"));
  Json open = ipc.call("get_open_projects");
  ASSERT_TRUE(open.contains("ok")) << open;
  EXPECT_NE(open.dump().find(folder.string()), std::string::npos) << open;
  std::vector<std::string> phases;
  for (const Json& event : ipc.events)
    if (event["event"] == "cloud-backup-progress") phases.push_back(event["payload"]["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "completed");

  // A second restore into the same parent finds the folder taken.
  EXPECT_EQ(ipc.call("restore_project_from_plugin", {{"pluginName", "folder-target"},
                                                     {"manifestId", last->reference},
                                                     {"destParentPath", parent.string()},
                                                     {"passphrase", ""}}),
            Json({{"error", "destinationNotEmpty::restore destination must be an empty folder"}}));

  // One generation from each window, then the whole backup.
  EXPECT_EQ(ipc.call("delete_cloud_backup_folder", {{"pluginName", "folder-target"}, {"manifestId", older_generation}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("cloud_tree_delete_manifest", {{"pluginName", "folder-target"}, {"manifestId", newer_generation}}),
            Json({{"ok", nullptr}}));
  // The browser's deletion takes one generation only: "current" is refused
  // and the backup stays whole.
  ASSERT_TRUE(last->reference.ends_with("/current")) << last->reference;
  EXPECT_EQ(ipc.call("cloud_tree_delete_manifest", {{"pluginName", "folder-target"}, {"manifestId", last->reference}}),
            Json({{"error", "invalidBackupManifest::invalid cloud backup reference"}}));
  listed = ipc.call("list_cloud_backup_folders", target);
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["manifest_id"], last->reference);
  EXPECT_EQ(ipc.call("delete_cloud_backup_folder", {{"pluginName", "folder-target"}, {"manifestId", last->reference}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_cloud_backup_folders", target), Json({{"ok", Json::array()}}));
  EXPECT_EQ(ipc.call("delete_cloud_backup_folder", {{"pluginName", "folder-target"}, {"manifestId", "keys/current"}}),
            Json({{"error", "invalidBackupManifest::invalid cloud backup reference"}}));
  EXPECT_EQ(ipc.call("list_cloud_backup_folders", {{"pluginName", "missing"}}),
            Json({{"error", "pluginNotFound::backup target plugin not found"}}));
#endif
}

}  // namespace
