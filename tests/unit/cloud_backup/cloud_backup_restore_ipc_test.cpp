// Listing, restoring and deleting cloud backups through the headless runner
// and the reference backup target, with backups laid out on the target as a
// backup run leaves them: the page's road from the restore dialog to an
// opened project, and the deletions of the stored-data window.

#include "backup_key/backup_key_store.hpp"
#include "cloud_backup_store_fixture.hpp"
#include "error_of.hpp"
#include "full_file_system.hpp"
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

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

#ifdef CORVANE_FOLDER_TARGET_DIR
// The page's state before a restore: a project with a save point, the
// managed key "pw" and the connected reference target, through a runner
// started with `extra_env`; and backups of the project laid out on the
// target as this device's backup runs leave them.
class RunnerWithBackups {
 public:
  explicit RunnerWithBackups(const TempDir& home, std::vector<std::string> extra_env = {})
      : data(home / "data" / "app.corvane.desktop"), project(home / "projects" / "Book") {
    install_folder_target(data / "plugins", home / "folder-target.zip");
    write_project_file(project / "a.txt", "hello");
    write_project_file(project / "art" / "cover.psd", random_content(700'000, 7));
    auto env = ipc_environment(home);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ipc.emplace("corvane-ipc-test", env);
  }

  // False (with the failure reported) when the runner did not get there.
  bool prepare() {
    bool ok = true;
    auto expect_ok = [&](const Json& answer) {
      EXPECT_TRUE(answer.contains("ok")) << answer;
      ok = ok && answer.contains("ok");
    };
    expect_ok(ipc->call("register_project", {{"path", project.string()}}));
    // Backups are made of projects with a save point.
    expect_ok(ipc->call("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}}));
    expect_ok(ipc->call("create_managed_backup_key", {{"passphrase", "pw"}, {"replace", false}}));
    // Before the target is connected the listing connects it.
    EXPECT_EQ(ipc->call("list_cloud_backup_folders", {{"pluginName", "folder-target"}}), Json({{"ok", Json::array()}}));
    Json identity = ipc->call("get_device_identity")["ok"];
    device = DeviceIdentity{.device_id = identity["device_id"], .name = identity["name"]};
    MemoryKeychain keychain;
    key = read_backup_key_file(keychain, data, "pw").value();
    return ok;
  }

  ErrorOr<StoredBackup> back_up() {
    plugin::PluginHost host{data / "plugins"};
    PluginCloudStore store = folder_target_store(host);
    BackupStoreFixture fixture(store, system_cloud_clock(), key.file.backup_id, key.key);
    return fixture.back_up(project, device, std::string(32, '7'), 0, "Book");
  }

  fs::path data;
  fs::path project;
  std::optional<IpcSession> ipc;
  DeviceIdentity device;
  UnlockedBackupKey key;
};
#endif

TEST(CloudRestoreIpc, ListRestoreAndDeleteThroughTheRunner) {
#ifndef CORVANE_FOLDER_TARGET_DIR
  GTEST_SKIP() << "the reference backup target is not part of this build";
#else
  if (!fs::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  TempDir home;
  RunnerWithBackups runner(home);
  IpcSession& ipc = *runner.ipc;
  const fs::path& project = runner.project;
  fs::path parent = home / "restores";
  fs::create_directories(parent);
  const Json target{{"pluginName", "folder-target"}};
  ASSERT_TRUE(runner.prepare());

  // Three backups of the project.
  ASSERT_TRUE(runner.back_up());
  write_project_file(project / "a.txt", "second");
  ASSERT_TRUE(runner.back_up());
  write_project_file(project / "a.txt", "third");
  auto last = runner.back_up();
  ASSERT_TRUE(last) << last.error();
  const DeviceIdentity& device = runner.device;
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

// The folder is opened as a project at the very end; when that fails (the
// engine's first write into it meets a full disk) the destination is left as
// it was, a folder the restore made gone and one it was given empty, and the
// same restore then succeeds there.
TEST(CloudRestoreIpc, ARestoreFailingAtItsLastStepLeavesTheDestinationAsItWas) {
#ifndef CORVANE_FOLDER_TARGET_DIR
  GTEST_SKIP() << "the reference backup target is not part of this build";
#else
  if (!fs::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  TempDir home;
  const fs::path faults = home / "faults.jsonl";
  RunnerWithBackups runner(home, {"ZARN_TEST_FAULTS=" + faults.string()});
  IpcSession& ipc = *runner.ipc;
  ASSERT_TRUE(runner.prepare());
  auto stored = runner.back_up();
  ASSERT_TRUE(stored) << stored.error();
  auto backed_up = backed_up_files(runner.project);

  for (bool given_empty_folder : {false, true}) {
    SCOPED_TRACE(given_empty_folder ? "an empty folder of the name was there" : "the restore makes the folder");
    fs::path parent = home / (given_empty_folder ? "given" : "made");
    fs::create_directories(parent);
    fs::path folder = fs::canonical(parent) / "Book";
    if (given_empty_folder) fs::create_directory(folder);
    const Json args{{"pluginName", "folder-target"}, {"manifestId", stored->reference},
                    {"destParentPath", parent.string()}, {"passphrase", ""}};
    write_text(faults, Json({{"argv", {"revision", "sync"}}, {"stderr", "[Error] No space left on device\n"}, {"exit", 1}})
                           .dump() + "\n");
    Json failed = ipc.call("restore_project_from_plugin", args);
    fs::remove(faults);
    ASSERT_TRUE(failed.contains("error")) << failed;
    EXPECT_NE(failed["error"].get<std::string>().find("No space left on device"), std::string::npos) << failed;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(parent)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, given_empty_folder ? std::vector<std::string>{"Book"} : std::vector<std::string>{});
    if (given_empty_folder) EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(ipc.call("get_open_projects").dump().find(folder.string()), std::string::npos);

    Json retried = ipc.call("restore_project_from_plugin", args);
    ASSERT_TRUE(retried.contains("ok")) << retried;
    EXPECT_EQ(retried["ok"]["path"], folder.string());
    EXPECT_EQ(backed_up_files(folder), backed_up);
  }
#endif
}

// A target that cannot take one more object, not even the lock's, still
// verifies and gives the project back: through the runner and the real
// reference target, on a file system that is really full where the run has
// one.
TEST(CloudRestoreIpc, ATargetThatCannotTakeOneMoreObjectStillVerifiesAndRestores) {
#ifndef CORVANE_FOLDER_TARGET_DIR
  GTEST_SKIP() << "the reference backup target is not part of this build";
#else
  if (!fs::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  TempDir home;
  RunnerWithBackups runner(home);
  const fs::path plugin = runner.data / "plugins" / "folder-target";
  place_plugin_data(plugin);
  IpcSession& ipc = *runner.ipc;
  ASSERT_TRUE(runner.prepare());
  auto stored = runner.back_up();
  ASSERT_TRUE(stored) << stored.error();
  auto backed_up = backed_up_files(runner.project);
  ASSERT_TRUE(fill_plugin_data(plugin));
  {
    plugin::PluginHost host{runner.data / "plugins"};
    PluginCloudStore store = folder_target_store(host);
    const std::uint8_t one = 1;
    EXPECT_EQ(error_of(store.put_file(store.root().value(), "one-more", std::nullopt, {&one, 1})),
              "cloudStorageFull::no space is left on the folder target's file system");
  }

  ASSERT_TRUE(ipc.call("get_managed_backup_key_phrase", {{"passphrase", "pw"}}).contains("ok"));
  for (bool deep : {false, true}) {
    Json verified = ipc.call("verify_cloud_backups", {{"pluginName", "folder-target"}, {"deep", deep}});
    ASSERT_TRUE(verified.contains("ok")) << verified;
    ASSERT_EQ(verified["ok"]["manifests"].size(), 1u) << verified;
    EXPECT_EQ(verified["ok"]["manifests"][0]["status"], "ok") << verified;
  }
  fs::path parent = home / "restores";
  fs::create_directories(parent);
  Json restored = ipc.call("restore_project_from_plugin", {{"pluginName", "folder-target"},
                                                           {"manifestId", stored->reference},
                                                           {"destParentPath", parent.string()},
                                                           {"passphrase", ""}});
  ASSERT_TRUE(restored.contains("ok")) << restored;
  EXPECT_EQ(backed_up_files(fs::canonical(parent) / "Book"), backed_up);
#endif
}

}  // namespace
