/*
 * Checks the path of a plugin from signed ZIP to installed folder and back. Each test builds and
 * signs a ZIP, has it verified into a folder recorded in the shared VerifiedZips, and passes that
 * folder and the same record to install_plugin. Installation depends on two things kept apart
 * here: the folder must still match what was verified, and its version must not fall below the
 * highest known one. That floor lives in a file beside the plugins, so it outlasts an uninstall.
 */
#include "plugin/install.hpp"
#include "plugin/version_floors.hpp"

#include "plugin/trusted_key.hpp"
#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using namespace corvane::plugin;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

class PluginInstall : public ::testing::Test {
 protected:
  TempDir work;
  VerifiedZips verified;
  fs::path plugins() const { return work / "plugins"; }
  void SetUp() override {
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "plugins");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Signs and verifies a plugin of that version; answers the verified folder.
  std::string verified_folder(const std::string& version, const std::string& name = "p") {
    // Name and version are both part of the path, so several versions can be built side by side in
    // one test.
    fs::path source = work / "src" / (name + "-" + version);
    make_signed_plugin(source, manifest_text(name, version), test_module("guest.wasm"), source.string() + ".zip");
    auto folder = verify_plugin_zip(source.string() + ".zip", verified, trusted_plugin_public_key());
    EXPECT_TRUE(folder) << folder.error();
    // A failed verification is recorded above and gives an empty path, as ASSERT cannot be used in
    // a function returning a string.
    return folder.value_or("");
  }
  ErrorOr<PluginInfo> install(const std::string& folder) { return install_plugin(plugins(), folder, verified); }
};

}  // namespace

TEST_F(PluginInstall, VerifiedFolderIsPreviewedInstalledDisabledAndRemoved) {
  std::string folder = verified_folder("1.0.0");
  auto preview = preview_plugin_install(plugins(), folder);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->name, "p");
  EXPECT_TRUE(preview->enabled);
  // A preview reports what would be installed but must not create the plugin's folder.
  EXPECT_FALSE(fs::exists(plugins() / "p"));

  auto installed = install(folder);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->version, "1.0.0");
  EXPECT_TRUE(fs::exists(plugins() / "p" / "signature.sig"));
  EXPECT_EQ(read_version_floors(plugins()), (VersionFloors{{"p", "1.0.0"}}));
  EXPECT_EQ(read_text(plugins() / ".version-floors.json"), "{\n  \"p\": \"1.0.0\"\n}\n");

  ASSERT_TRUE(set_plugin_enabled(plugins(), "p", false));
  EXPECT_FALSE(scan_plugins(plugins())[0].enabled);
  ASSERT_TRUE(set_plugin_enabled(plugins(), "p", true));
  EXPECT_TRUE(scan_plugins(plugins())[0].enabled);

  ASSERT_TRUE(uninstall_plugin(plugins(), "p"));
  EXPECT_TRUE(scan_plugins(plugins()).empty());
  EXPECT_TRUE(uninstall_plugin(plugins(), "p"));  // not installed: fine
  // The floor stays after the uninstall; otherwise removing a plugin first would open the way to
  // an older version.
  EXPECT_EQ(read_version_floors(plugins()), (VersionFloors{{"p", "1.0.0"}}));
  // As a path component ".." would point at the parent of the plugins folder, so it is refused as
  // a name instead of being treated as not installed.
  EXPECT_EQ(error_of(uninstall_plugin(plugins(), "..")), "invalid plugin name");
}

TEST_F(PluginInstall, OnlyTheUntouchedVerifiedFolderInstalls) {
  const std::string refused = "pluginNotVerified::only an official signed plugin ZIP can be installed";
  // Correctly signed, but never verified.
  make_signed_plugin(work / "loose", manifest_text("p", "1.0.0"), test_module("guest.wasm"), work / "loose.zip");
  EXPECT_EQ(error_of(install((work / "loose").string())), refused);
  // Previewing does not ask for a verified folder; installing the same one was refused just above.
  EXPECT_TRUE(preview_plugin_install(plugins(), work / "loose"));

  // Each change starts from a newly verified folder, so a refusal is due to that one change and
  // not to an earlier one.
  auto changed = [&](auto change) {
    std::string folder = verified_folder("1.0.0");
    change(fs::path(folder));
    return install(folder);
  };
  EXPECT_EQ(error_of(changed([](const fs::path& f) { write_text(f / "extra", "x"); })), refused);
  EXPECT_EQ(error_of(changed([](const fs::path& f) { fs::create_directory(f / "sub"); })), refused);
  EXPECT_EQ(error_of(changed([](const fs::path& f) { fs::create_symlink(f / "main.wasm", f / "link"); })), refused);
  EXPECT_EQ(error_of(changed([](const fs::path& f) { write_text(f / "signature.sig", read_text(f / "signature.sig") + "\n"); })), refused);
  EXPECT_EQ(error_of(changed([](const fs::path& f) {
              auto wasm = read_bytes(f / "main.wasm");
              // Flipping one bit keeps the file's size, so only a comparison of the contents can
              // notice it.
              wasm.back() ^= 1;
              write_bytes(f / "main.wasm", wasm);
            })),
            refused);
  // None of the refused attempts may leave a partly installed plugin behind.
  EXPECT_FALSE(fs::exists(plugins() / "p"));
}

TEST_F(PluginInstall, VersionFloorsRefuseDowngrades) {
  ASSERT_TRUE(install(verified_folder("1.2.0")));
  std::string older = verified_folder("1.0.0");
  // The fields are the plugin, the version offered and the floor it fell below. The folder is
  // properly verified, so only the version stands in the way.
  EXPECT_EQ(error_of(install(older)), "pluginDowngrade::p|1.0.0|1.2.0");
  EXPECT_EQ(error_of(preview_plugin_install(plugins(), older)), "pluginDowngrade::p|1.0.0|1.2.0");
  ASSERT_TRUE(uninstall_plugin(plugins(), "p"));
  EXPECT_EQ(error_of(install(older)), "pluginDowngrade::p|1.0.0|1.2.0");
  EXPECT_TRUE(install(verified_folder("1.2.0")));  // the same version again
  // A version needs all three numbers and no leading v; anything else is refused as invalid before
  // it is compared.
  EXPECT_EQ(error_of(install(verified_folder("1.0"))), "invalidPluginVersion::1.0");
  EXPECT_EQ(error_of(install(verified_folder("v1.3.0"))), "invalidPluginVersion::v1.3.0");
  ASSERT_TRUE(install(verified_folder("1.3.0+b")));
  // SemVer gives build metadata no weight in precedence, but here it counts: 1.3.0+a ranks below
  // the installed 1.3.0+b.
  EXPECT_EQ(error_of(install(verified_folder("1.3.0+a"))), "pluginDowngrade::p|1.3.0+a|1.3.0+b");
}

TEST_F(PluginInstall, TheInstalledVersionCountsWhenTheFloorsFileIsBroken) {
  ASSERT_TRUE(install(verified_folder("2.0.0")));
  write_text(plugins() / ".version-floors.json", "not json");
  // With the floors file unreadable, the 2.0.0 in the message can only come from the plugin that
  // is installed.
  EXPECT_EQ(error_of(install(verified_folder("1.0.0"))), "pluginDowngrade::p|1.0.0|2.0.0");
  ASSERT_TRUE(install(verified_folder("2.1.0")));
  EXPECT_EQ(read_text(plugins() / ".version-floors.json"), "not json");  // left as it was

  // Unlike the file above, this one is valid JSON with an unusable version. It is rewritten, and
  // the floor becomes the newly installed 2.2.0.
  write_text(plugins() / ".version-floors.json", "{\"p\": \"garbage\"}");
  ASSERT_TRUE(install(verified_folder("2.2.0")));
  EXPECT_EQ(read_version_floors(plugins()), (VersionFloors{{"p", "2.2.0"}}));
}

TEST_F(PluginInstall, ReinstallingKeepsTheDataFolderButNotTheMarker) {
  ASSERT_TRUE(install(verified_folder("1.0.0")));
  write_text(plugins() / "p" / "data" / "objects" / "a", "stored");
  write_text(work / "outside" / "keep", "outside");
  // The link sits inside the data folder and points out of the plugin, to check that the uninstall
  // below removes the link and not its target.
  fs::create_symlink(work / "outside", plugins() / "p" / "data" / "link");
  ASSERT_TRUE(set_plugin_enabled(plugins(), "p", false));

  auto again = install(verified_folder("1.1.0"));
  ASSERT_TRUE(again) << again.error();
  // The plugin was disabled before the update, so this shows that the disabled state is not
  // carried over while the stored data is.
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(read_text(plugins() / "p" / "data" / "objects" / "a"), "stored");

  ASSERT_TRUE(uninstall_plugin(plugins(), "p"));
  EXPECT_FALSE(fs::exists(plugins() / "p"));
  EXPECT_EQ(read_text(work / "outside" / "keep"), "outside");  // links are removed, never followed
}

TEST_F(PluginInstall, AFileInTheWayFailsTheInstallation) {
  write_text(plugins() / "p", "in the way");
  // Searching from position 0 for a match at 0 is a prefix test; the text after the prefix is left
  // open.
  EXPECT_EQ(error_of(install(verified_folder("1.0.0"))).text().rfind("failed to remove existing plugin: ", 0), 0u);
}
