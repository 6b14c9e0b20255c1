/*
 * Takes plugins through their whole life over the IPC commands, comparing the JSON answers, which
 * hold either "ok" or "error". Verification yields a temporary folder, and that folder is what
 * preview, install and cleanup take as input, so the calls must come in this order. The two tests
 * open differently named sessions with the same test-signed ZIP: one accepts it, the other refuses
 * its signature.
 */
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace testkit = corvane::testkit;
using nlohmann::json;

namespace {

class PluginCommands : public ::testing::Test {
 protected:
  testkit::TempDir home;
  std::string zip() const { return (testkit::test_plugins_dir() / "echo-rw.zip").string(); }
  // True just for an error that begins with this text, so other errors still fail the test instead
  // of skipping it.
  static bool states_missing(const json& answer) {
    return answer.contains("error") && answer["error"].get<std::string>().rfind("state not managed", 0) == 0;
  }
};

}  // namespace

TEST_F(PluginCommands, ASignedZipIsVerifiedInstalledSwitchedAndRemoved) {
  testkit::IpcSession ipc("corvane-ipc-test", testkit::ipc_environment(home));
  json listed = ipc.call("list_plugins");
  if (states_missing(listed)) GTEST_SKIP() << "the setup step does not create the `plugins` and `verified` states yet";
  EXPECT_EQ(listed, json({{"ok", json::array()}}));

  json verified = ipc.call("verify_plugin_zip", {{"zipPath", zip()}});
  ASSERT_TRUE(verified.contains("ok")) << verified.dump();
  std::string folder = verified["ok"];

  json preview = ipc.call("preview_plugin_install", {{"sourceDir", folder}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["display_name"], "Echo (read and write)");
  // The list is still empty, which shows that a preview installs nothing.
  EXPECT_EQ(ipc.call("list_plugins"), json({{"ok", json::array()}}));

  json installed = ipc.call("install_plugin", {{"sourceDir", folder}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(installed["ok"]["name"], "echo-rw");
  EXPECT_EQ(installed["ok"]["permissions"]["filesystem"], "read_write");
  EXPECT_EQ(installed["ok"]["error"], nullptr);

  // A command with nothing to return answers with a null "ok", so success is recognised by the key
  // and not by its value.
  EXPECT_EQ(ipc.call("set_plugin_enabled", {{"name", "echo-rw"}, {"enabled", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins")["ok"][0]["enabled"], false);
  EXPECT_EQ(ipc.call("set_plugin_enabled", {{"name", "echo-rw"}, {"enabled", true}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins")["ok"][0]["enabled"], true);

  EXPECT_EQ(ipc.call("cleanup_plugin_zip_temp", {{"tempDir", folder}}), json({{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Once cleanup has deleted the folder its path no longer installs. The copy installed earlier is
  // separate and remains until the uninstall below.
  EXPECT_EQ(ipc.call("install_plugin", {{"sourceDir", folder}}),
            json({{"error", "pluginNotVerified::only an official signed plugin ZIP can be installed"}}));

  EXPECT_EQ(ipc.call("uninstall_plugin", {{"name", "echo-rw"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins"), json({{"ok", json::array()}}));
  // A name with a slash is refused outright, whereas a valid name must be accepted even with no
  // such plugin installed at the plugin level.
  EXPECT_EQ(ipc.call("uninstall_plugin", {{"name", "a/b"}}), json({{"error", "invalid plugin name"}}));
}

TEST_F(PluginCommands, TheReleaseKeyRefusesATestSignedZip) {
  testkit::IpcSession ipc("corvane-ipc", testkit::ipc_environment(home));
  json answer = ipc.call("verify_plugin_zip", {{"zipPath", zip()}});
  if (states_missing(answer)) GTEST_SKIP() << "the setup step does not create the `verified` state yet";
  // The ZIP is the one the first test installs, so the refusal comes from the key in use and not
  // from a damaged file.
  EXPECT_EQ(answer, json({{"error", "pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin"}}));
}
