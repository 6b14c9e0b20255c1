// A cloud backup whose process is killed: the runner is started as a child
// and killed with SIGKILL while it encrypts, and again once some chunks are
// on the reference target. Afterwards the earlier "current" must be intact
// and restorable, the dead run's lock object must keep exclusive work out
// until it is 15 minutes old and then be ignored, and the dead run's temp
// folders must go when the next runner starts.

#include "cloud_backup_store_fixture.hpp"
#include "ipc_session_fixture.hpp"
#include "killable_runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <set>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::KillableRunner;
using Clock = std::chrono::steady_clock;

// One object of the reference target as its data folder holds it.
struct StoredObject {
  std::string name;
  fs::path content;  // the ".bin" whose times the target reports
};

class CloudBackupKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    GTEST_SKIP() << "the reference backup target is not part of this build";
#else
    if (!fs::exists(testkit::built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
    testkit::install_folder_target(data_dir() / "plugins", home / "folder-target.zip");
#endif
  }

  fs::path data_dir() const { return home / "data" / "app.corvane.desktop"; }
  fs::path objects_dir() const { return data_dir() / "plugins" / "folder-target" / "data" / "objects"; }
  std::vector<std::string> env() const { return testkit::ipc_environment(home); }

  // Large enough that encrypting and sending it take a while.
  void fill_project(std::uint32_t seed) {
    for (int i = 0; i < 40; ++i)
      testkit::write_project_file(project / fmt::format("part-{:02}.bin", i), testkit::random_content(1 << 20, seed * 100 + i));
  }

  std::vector<StoredObject> stored_objects() const {
    std::vector<StoredObject> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(objects_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".rec") continue;
      std::ifstream in(it->path());
      std::string line, name;
      for (int i = 0; i < 6 && std::getline(in, line); ++i)
        if (i == 5) name = line;
      json parsed = json::parse(name, nullptr, false);
      if (!parsed.is_string()) continue;  // a record being renamed into place
      fs::path content = it->path();
      content.replace_extension(".bin");
      out.push_back({parsed.get<std::string>(), content});
    }
    return out;
  }
  static bool is_lock(const StoredObject& object) {
    return object.name.starts_with("shared-") || object.name.starts_with("exclusive-");
  }
  std::vector<StoredObject> lock_objects() const {
    auto all = stored_objects();
    std::erase_if(all, [](const StoredObject& object) { return !is_lock(object); });
    return all;
  }
  std::size_t stored_files() const {
    std::size_t count = 0;
    for (const StoredObject& object : stored_objects())
      if (!is_lock(object) && fs::is_regular_file(object.content)) ++count;
    return count;
  }
  std::string current_bytes() const {
    for (const StoredObject& object : stored_objects())
      if (object.name == "current") return testkit::read_project_file(object.content);
    return {};
  }

  // The temp items of one runner process, by the process ID in their names.
  std::vector<std::string> temp_items_of(pid_t pid) const {
    std::vector<std::string> out;
    const std::string mark = fmt::format("-{}-", pid);
    for (const auto& entry : fs::directory_iterator(home.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("corvane-") && name.find(mark) != std::string::npos) out.push_back(name);
    }
    return out;
  }
  bool upload_folder_has_files(pid_t pid) const {
    for (const std::string& name : temp_items_of(pid)) {
      if (!name.starts_with("corvane-cloud-upload-")) continue;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(home / name, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) return true;
    }
    return false;
  }

  // The start-up clean-up runs on its own thread: waits for it to take the
  // dead process's items, and answers those still there at the deadline (a
  // backstop far past what the pass takes on a loaded machine).
  std::vector<std::string> temp_items_left_of(pid_t pid) const {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    auto left = temp_items_of(pid);
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = temp_items_of(pid);
    }
    return left;
  }


  // The project's files as a backup holds them: the engine rewrites its
  // scan state whenever it opens a folder.
  static std::map<std::string, std::string> backed_up_files(const fs::path& folder) {
    auto digest = testkit::tree_digest(folder);
    std::erase_if(digest, [](const auto& entry) {
      return entry.first.starts_with(".zarn/state/") || entry.first.starts_with(".corvane/");
    });
    return digest;
  }

  static std::string current_manifest(const json& listed) {
    for (const json& entry : listed["ok"]) {
      std::string id = entry["manifest_id"];
      if (id.ends_with("/current")) return id;
    }
    return {};
  }

  json backup_args(const std::string& passphrase) const {
    return {{"projectPath", project.string()}, {"pluginName", "folder-target"}, {"passphrase", passphrase}};
  }
  json restore_args(const std::string& manifest_id, const fs::path& parent) const {
    fs::create_directories(parent);
    return {{"pluginName", "folder-target"},
            {"manifestId", manifest_id},
            {"destParentPath", parent.string()},
            {"passphrase", "pw"}};
  }

  testkit::TempDir home;
  fs::path project = home / "projects" / "Book";
};

TEST_F(CloudBackupKillTest, KilledRunsLeaveThePreviousBackupAndTheirLockAgesOut) {
  fill_project(1);
  std::map<std::string, std::string> first_state;
  std::string first_current;
  pid_t encrypting = -1, uploading = -1;
  std::size_t files_before = 0;
  {
    KillableRunner runner(env());
    ASSERT_TRUE(runner.call("register_project", {{"path", project.string()}}).contains("ok"));
    json saved = runner.call("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    ASSERT_TRUE(runner.call("create_managed_backup_key", {{"passphrase", "pw"}, {"replace", false}}).contains("ok"));
    ASSERT_TRUE(runner.call("authorize_backup_target_plugin", {{"pluginName", "folder-target"}}).contains("ok"));
    json first = runner.call("backup_project_to_plugin", backup_args(""));
    ASSERT_TRUE(first.contains("ok")) << first;
    first_state = backed_up_files(project);
    first_current = current_bytes();
    ASSERT_FALSE(first_current.empty());
    files_before = stored_files();
    ASSERT_TRUE(lock_objects().empty()) << "a finished run leaves its lock object behind";

    // Killed while the new state is being encrypted, before any chunk of it
    // went up.
    fill_project(2);
    runner.send("backup_project_to_plugin", backup_args(""));
    ASSERT_TRUE(runner.wait_until([&] { return upload_folder_has_files(runner.pid()); }))
        << "the run never started encrypting, or ended first: " << json(runner.answers());
    runner.kill_now();
    encrypting = runner.pid();
  }
  EXPECT_FALSE(temp_items_of(encrypting).empty()) << "a killed run leaves its temp folders";
  EXPECT_EQ(stored_files(), files_before) << "chunks went up before the kill: the moment was not mid-encryption";
  EXPECT_EQ(current_bytes(), first_current);
  // The lock is taken while the snapshot is sealed: a run killed then may
  // have left its object too.
  std::set<std::string> dead_locks;
  for (const StoredObject& object : lock_objects()) dead_locks.insert(object.name);
  ASSERT_LE(dead_locks.size(), 1u);

  std::map<std::string, std::string> second_state = backed_up_files(project);
  std::string dead_lock;
  {
    // The next start removes the dead run's temp folders; this runner is
    // then killed once some chunks of the new state are on the target.
    KillableRunner runner(env());
    ASSERT_TRUE(runner.call("register_project", {{"path", project.string()}}).contains("ok"));
    EXPECT_EQ(temp_items_left_of(encrypting), std::vector<std::string>{});
    runner.send("backup_project_to_plugin", backup_args("pw"));
    ASSERT_TRUE(runner.wait_until([&] { return stored_files() >= files_before + 3; }))
        << "no chunk went up, or the run ended first: " << json(runner.answers());
    runner.kill_now();
    auto locks = lock_objects();
    std::erase_if(locks, [&](const StoredObject& object) { return dead_locks.contains(object.name); });
    ASSERT_EQ(locks.size(), 1u) << "the killed run held the cloud lock";
    dead_lock = locks[0].name;
    dead_locks.insert(dead_lock);
    EXPECT_EQ(current_bytes(), first_current);
    uploading = runner.pid();
    EXPECT_FALSE(temp_items_of(uploading).empty()) << "a killed run leaves its temp folders";
  }

  KillableRunner runner(env());
  ASSERT_TRUE(runner.call("register_project", {{"path", project.string()}}).contains("ok"));
  EXPECT_EQ(temp_items_left_of(uploading), std::vector<std::string>{});
  // The earlier "current" restores as it was backed up.
  json listed = runner.call("list_cloud_backup_folders", {{"pluginName", "folder-target"}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  // A run killed after its generation copy leaves that copy of the earlier
  // "current" beside it; the slot's "current" is what must be intact.
  const std::string first_manifest = current_manifest(listed);
  ASSERT_FALSE(first_manifest.empty()) << listed;
  json restored = runner.call("restore_project_from_plugin", restore_args(first_manifest, home / "restore-1"));
  ASSERT_TRUE(restored.contains("ok")) << restored;
  EXPECT_EQ(backed_up_files(restored["ok"]["path"].get<std::string>()), first_state);

  // The dead run's shared lock is live: exclusive work is refused until its
  // object is older than 15 minutes, and backups (shared) still run.
  EXPECT_EQ(runner.call("delete_cloud_backup_folder", {{"pluginName", "folder-target"}, {"manifestId", first_manifest}}),
            json({{"error", "cloudBusy::another backup, restore or delete is using this cloud storage"}}));
  auto lock_names = [&] {
    std::set<std::string> names;
    for (const StoredObject& object : lock_objects()) names.insert(object.name);
    return names;
  };
  ASSERT_EQ(lock_names(), dead_locks);
  for (const StoredObject& object : lock_objects())
    fs::last_write_time(object.content, fs::file_time_type::clock::now() - std::chrono::minutes(16));

  json third = runner.call("backup_project_to_plugin", backup_args("pw"));
  ASSERT_TRUE(third.contains("ok")) << third;
  EXPECT_NE(current_bytes(), first_current);
  listed = runner.call("list_cloud_backup_folders", {{"pluginName", "folder-target"}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  const std::string third_manifest = current_manifest(listed);
  ASSERT_FALSE(third_manifest.empty()) << listed;
  std::string generation;
  for (const json& entry : listed["ok"])
    if (!entry["generation"].is_null()) generation = entry["manifest_id"];
  ASSERT_FALSE(generation.empty()) << "the earlier current is kept as a generation: " << listed;
  restored = runner.call("restore_project_from_plugin", restore_args(third_manifest, home / "restore-2"));
  ASSERT_TRUE(restored.contains("ok")) << restored;
  auto restored_second = backed_up_files(restored["ok"]["path"].get<std::string>());
  for (const auto& [file, digest] : second_state) {
    if (!file.starts_with("part-")) continue;
    EXPECT_EQ(restored_second[file], digest) << file;
  }
  EXPECT_EQ(restored_second.size(), backed_up_files(project).size());

  // The aged lock no longer keeps exclusive work out.
  EXPECT_EQ(runner.call("delete_cloud_backup_folder",
                        {{"pluginName", "folder-target"}, {"manifestId", generation}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(lock_names(), dead_locks) << "only the dead runs' objects are left";
}

}  // namespace
}  // namespace corvane
