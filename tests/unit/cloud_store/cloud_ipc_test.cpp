// The stored-data window's commands through the headless runner and the
// reference backup target: a first session connects the target and makes a
// backup key, the test lays out a store for that key and this device, and a
// second session browses and deletes in it as the page does.

#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_store.hpp"
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace corvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the cloud browsing and deleting commands through two headless sessions that share one
// home folder and checks the answers by their position in the command list. The first session
// yields a key id and a device id; between the sessions the test uses them to write folders,
// manifests, a lock and stray objects straight into the same store. The command order of the
// second session is part of the test: the raw listing comes before the raw delete, and the same
// device folder is deleted once while the lock stands and once after the locks are cleared.
const std::string other_device(32, 'b');
const std::string project = "11111111222222223333333344444444";

// Points into the text without copying it, so the text must outlive the use of the span; string
// literals do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class CloudIpc : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    // Skipping in SetUp keeps the test body from running; without the installed plugin its
    // commands would have no target to talk to.
    GTEST_SKIP() << "the reference backup target is not part of this build";
#else
    testkit::install_folder_target(plugins_folder(), home / "folder-target.zip");
#endif
  }
  fs::path plugins_folder() const { return home / "data" / "app.corvane.desktop" / "plugins"; }

  testkit::IpcTranscript run(const std::vector<json>& commands) { return testkit::run_ipc_commands(home, commands); }
  // Takes args by value and adds the plugin's name to that copy, so args has to be a JSON object.
  static json call(const std::string& name, json args = json::object()) {
    args["pluginName"] = "folder-target";
    return json{{"cmd", name}, {"args", std::move(args)}};
  }
  static json list(const std::string& command, const std::vector<std::string>& path) {
    return call(command, {{"path", path}, {"pageToken", nullptr}});
  }

  testkit::TempDir home;
};

TEST_F(CloudIpc, TheStoredDataWindowBrowsesAndDeletesThroughTheRunner) {
  // The first command runs before the target is connected, which gives the notAuthorized answer;
  // key creation comes after the authorization.
  auto first = run({
      list("cloud_raw_list", {}),
      call("authorize_backup_target_plugin"),
      {{"cmd", "create_managed_backup_key"}, {"args", {{"passphrase", "pw"}, {"replace", false}}}},
      {{"cmd", "get_device_identity"}, {"args", json::object()}},
  });
  EXPECT_EQ(first.answers[0], json({{"error", "notAuthorized::not connected to the cloud target"}}));
  EXPECT_EQ(first.answers[1], json({{"ok", nullptr}}));
  ASSERT_TRUE(first.answers[2]["ok"].is_string()) << first.answers[2];
  ASSERT_TRUE(first.answers[3]["ok"].is_object()) << first.answers[3];
  const std::string key = first.answers[2]["ok"];
  const std::string device = first.answers[3]["ok"]["device_id"];

  {
    // What two devices backed up under that key, and a stray object.
    plugin::PluginHost host{plugins_folder()};
    PluginCloudStore store = testkit::folder_target_store(host);
    CloudLayout layout = new_cloud_layout(store, key);
    ASSERT_TRUE(ensure_key_folder(layout, device, "Desk"));
    for (const std::string& owner : {device, other_device})
      ASSERT_TRUE(put_file_at_path(layout, project_folder_path(key, owner, project, 0), "g-1", bytes("m")));
    ASSERT_TRUE(write_folder_meta(layout, device_folder_path(key, other_device), {{"name", std::string("Laptop")}}));
    // A lock the other device left behind, live as far as anyone can tell.
    ASSERT_TRUE(put_file_at_path(layout, locks_folder_path(key), "shared-" + other_device + "-0011223344556677",
                                 bytes("0")));
    std::string root = store.root().value();
    // A file and a folder under one name: the raw delete below goes by path, takes both and
    // answers 2.
    ASSERT_TRUE(store.put_file(root, "loose", std::nullopt, bytes("x")));
    ASSERT_TRUE(store.create_folder(root, "loose", {}));
  }

  const std::vector<std::string> keys_path{"keys"};
  const std::vector<std::string> devices = devices_folder_path(key);
  const std::vector<std::string> other = device_folder_path(key, other_device);
  auto second = run({
      list("cloud_tree_list", keys_path),
      list("cloud_tree_list", devices),
      list("cloud_tree_list", device_folder_path(key, device)),
      list("cloud_tree_list", {"keys", "K"}),
      list("cloud_raw_list", {}),
      list("cloud_raw_list", {"crv2"}),
      call("cloud_raw_delete", {{"path", json::array({"loose"})}}),
      call("cloud_raw_delete", {{"path", json::array()}}),
      call("cloud_raw_delete_many", {{"paths", json::array({json::array({"crv2", "nothing"})})}}),
      call("cloud_tree_delete_folder", {{"path", other}}),
      call("clear_cloud_locks"),
      call("cloud_tree_delete_folder", {{"path", other}}),
      list("cloud_tree_list", revoked_folder_path()),
      list("cloud_tree_list", devices),
      call("cloud_tree_delete_folder", {{"path", keys_path}}),
  });
  const auto& a = second.answers;

  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  ASSERT_EQ(a[0]["ok"]["items"].size(), 1u) << a[0];
  const json& key_node = a[0]["ok"]["items"][0];
  EXPECT_EQ(key_node["label"], key.substr(0, 8));
  EXPECT_EQ(key_node["current_key"], true);
  EXPECT_EQ(key_node["meta"]["created_by_name"], "Desk");
  EXPECT_EQ(key_node["children"], json(devices));
  EXPECT_EQ(a[0]["ok"]["next_page_token"], nullptr);

  ASSERT_EQ(a[1]["ok"]["items"].size(), 2u) << a[1];
  for (const json& node : a[1]["ok"]["items"]) {
    bool mine = node["path"].back() == "d-" + device;
    EXPECT_EQ(node["this_device"], mine);
    // This device's folder was given no name in its metadata, so its label is empty; the other one
    // was written with Laptop.
    EXPECT_EQ(node["label"], mine ? "" : "Laptop");
    EXPECT_EQ(node["can_delete"], true);
  }

  // The key lives only in the first session's keychain: the name's fallback.
  ASSERT_EQ(a[2]["ok"]["items"].size(), 1u) << a[2];
  EXPECT_EQ(a[2]["ok"]["items"][0]["label"], "プロジェクト 11111111");
  EXPECT_EQ(a[2]["ok"]["items"][0]["kind"], "project");
  EXPECT_EQ(a[3], json({{"error", "invalidCloudPath::keys/K"}}));

  ASSERT_TRUE(a[4].contains("ok")) << a[4];
  // A multiset ignores the order of the listing but would still show an entry listed twice.
  std::multiset<std::pair<std::string, bool>> top;
  for (const json& entry : a[4]["ok"]["items"])
    top.emplace(entry["path"].back().get<std::string>(), entry["is_folder"].get<bool>());
  EXPECT_EQ(top, (std::multiset<std::pair<std::string, bool>>{{"crv2", true}, {"loose", false}, {"loose", true}}));
  ASSERT_EQ(a[5]["ok"]["items"].size(), 1u) << a[5];
  // The modified time cannot be predicted, so the answer's own value is put into the expected
  // object and its type is checked apart.
  EXPECT_EQ(a[5]["ok"]["items"][0], json({{"path", json::array({"crv2", "keys"})}, {"is_folder", true},
                                            {"size", nullptr}, {"modified_ms", a[5]["ok"]["items"][0]["modified_ms"]}}));
  EXPECT_TRUE(a[5]["ok"]["items"][0]["modified_ms"].is_number());

  EXPECT_EQ(a[6], json({{"ok", 2}}));
  EXPECT_EQ(a[7], json({{"error", "invalidCloudPath::the storage root itself cannot be deleted"}}));
  // A path that leads nowhere counts as nothing deleted, not as an error, and the progress still
  // ends with a finished event of total 0.
  EXPECT_EQ(a[8], json({{"ok", 0}}));
  std::vector<json> progress;
  for (const json& event : second.events)
    if (event["event"] == "cloud-app-data-delete-progress") progress.push_back(event["payload"]);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1], json({{"phase", "deleting"}, {"total", 0}, {"completed", 0}, {"failed", 0},
                               {"current", nullptr}, {"finished", true}, {"error", nullptr}}));

  // The other device's lock blocks the delete; clear_cloud_locks removes that one lock, and the
  // identical command then succeeds.
  EXPECT_EQ(a[9], json({{"error", "cloudBusy::another backup, restore or delete is using this cloud storage"}}));
  EXPECT_EQ(a[10], json({{"ok", 1}}));
  EXPECT_EQ(a[11], json({{"ok", nullptr}}));
  // Deleting a device folder leaves a record under revoked, named like the folder and holding the
  // id of the device that deleted it.
  ASSERT_EQ(a[12]["ok"]["items"].size(), 1u) << a[12];
  const json& record = a[12]["ok"]["items"][0];
  EXPECT_EQ(record["label"], "d-" + other_device);
  EXPECT_EQ(record["kind"], "revoked");
  EXPECT_EQ(record["meta"]["revoked_by"], device);
  ASSERT_EQ(a[13]["ok"]["items"].size(), 1u) << a[13];
  EXPECT_EQ(a[13]["ok"]["items"][0]["this_device"], true);
  // The keys folder may be listed, as the first command did, but not deleted.
  EXPECT_EQ(a[14], json({{"error", "invalidCloudPath::keys"}}));
}

}  // namespace
}  // namespace corvane
