/*
 * Checks how a plugin manifest is parsed and judged, and how a folder of plugins becomes a list of
 * records. The manifest tests work on text alone: parsing, the name rule and the comparison with
 * the host version. The registry tests write plugin folders below a temporary directory, scan it,
 * and compare the records. State is kept on disk, so a change made by set_plugin_enabled shows in
 * the next scan and not in a list taken earlier.
 */
#include "plugin/manifest.hpp"
#include "plugin/registry.hpp"

#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using namespace corvane::plugin;
using testkit::manifest_text;
using testkit::write_text;

namespace {

// GoogleTest builds a new fixture object for each test, so folders written by one test are not
// seen by another.
class Registry : public ::testing::Test {
 protected:
  testkit::TempDir plugins;
  // The folder and the manifest text are passed separately, so a test can give a plugin a name
  // that differs from its folder.
  void add(const std::string& folder, const std::string& manifest) { write_text(plugins / folder / "plugin.toml", manifest); }
  // Scans anew on each call, so it reflects files changed since the last one. EXPECT_EQ does not
  // stop the test, hence the default record when the list is empty: indexing it would be out of
  // bounds.
  PluginInfo only() {
    auto list = scan_plugins(plugins.path());
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? PluginInfo{} : list[0];
  }
};

}  // namespace

TEST(PluginManifest, ReadsEveryKeyAndDefaults) {
  // Unknown keys and tables sit at several levels here, and parsing must still succeed.
  auto manifest = parse_plugin_toml(R"(
unknown_top = 1
[package]
name = "alpha"
version = "1.2.3"
entry = "main.wasm"
extension_points = ["PreviewProvider", "PreviewProvider"]
supported_extensions = ["PNG"]
display_name = ""
abi = 4294967295
folder_props = true
min_host_version = "0.2.0"
extra = "ignored"
[permissions]
network = true
[[settings.fields]]
key = "token"
label_ja = "トークン"
label_en = "Token"
input_type = "password"
surprise = 3
[other]
x = 1
)");
  ASSERT_TRUE(manifest) << manifest.error();
  // The repeated entry is kept; parsing does not remove duplicates.
  EXPECT_EQ(manifest->package.extension_points.size(), 2u);
  // A display name written as empty stays distinct from one left out, which the bare manifest
  // below reads as no value.
  EXPECT_EQ(manifest->package.display_name, std::optional<std::string>(""));
  // This is 2^32 - 1, the largest value a u32 holds; one more is refused in the next test.
  EXPECT_EQ(manifest->package.abi, 4294967295u);
  EXPECT_TRUE(manifest->package.folder_props);
  EXPECT_TRUE(manifest->permissions.network);
  EXPECT_FALSE(manifest->permissions.crypto);
  EXPECT_EQ(manifest->permissions.filesystem, "none");
  ASSERT_EQ(manifest->settings.fields.size(), 1u);
  EXPECT_EQ(manifest->settings.fields[0].input_type, "password");
  EXPECT_EQ(manifest->settings.fields[0].placeholder_en, "");
  EXPECT_FALSE(manifest->settings.fields[0].required);

  auto bare = parse_plugin_toml(manifest_text("a", "1.0.0"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->package.abi, 1u);
  EXPECT_FALSE(bare->package.display_name);
  EXPECT_TRUE(bare->settings.fields.empty());
}

TEST(PluginManifest, RefusalsNameTheirReason) {
  // Placement matters in these texts. The appended second name still belongs to [package] because
  // no new header comes between, while permissions = 3 must come before the first header to be a
  // top-level key.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"[package]\nversion = \"1.0.0\"\nentry = \"main.wasm\"\n", "missing field `name`"},
      {"x = 1\n", "missing field `package`"},
      {"package = \"x\"\n", "expected struct PackageSection"},
      {manifest_text("a", "1.0.0") + "name = \"b\"\n", "duplicate field `name`"},
      {manifest_text("a", "1.0.0", "abi = -1\n"), "expected u32"},
      {manifest_text("a", "1.0.0", "abi = 4294967296\n"), "expected u32"},
      {manifest_text("a", "1.0.0") + "[permissions]\nnetwork = \"yes\"\n", "expected a boolean"},
      {"permissions = 3\n" + manifest_text("a", "1.0.0"), "expected struct PermissionsSection"},
      {manifest_text("a", "1.0.0") + "[settings]\nfields = [1]\n", "expected struct PluginSettingField"},
      {manifest_text("a", "1.0.0") + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"j\"\n", "missing field `label_en`"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_NE(manifest.error().text().find(c.reason), std::string::npos) << manifest.error();
  }
}

TEST(PluginManifest, PluginNames) {
  for (const char* name : {"", " ", "\t"}) EXPECT_EQ(testkit::error_of(validate_plugin_name(name)), "plugin name must not be empty");
  // Repeats a whole character, which the std::string fill constructor cannot do for プ with its
  // three UTF-8 bytes. 86 copies make 258 bytes and are refused; 85 make exactly 255 and pass.
  auto repeated = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The name becomes one folder name: a file system takes at most 255 bytes.
  for (const std::string& name : {std::string("a/b"), std::string("a\\b"), std::string(".hidden"), std::string(".."),
                                  std::string("../a"), std::string("a:b"), std::string(256, 'p'),
                                  repeated("プ", 86)})
    EXPECT_EQ(testkit::error_of(validate_plugin_name(name)), "invalid plugin name") << name.size();
  // A leading dot is refused, but " .x" passes because its first character is a space.
  for (const std::string& name : {std::string(" .x"), std::string("a b"), std::string("プラグイン"),
                                  std::string(255, 'p'), repeated("プ", 85)})
    EXPECT_TRUE(validate_plugin_name(name)) << name.size();
}

TEST(PluginManifest, HostVersionCheck) {
  // Dereferences the parse result unchecked, so the text must parse. Even "0.2" does: the
  // version's form is judged later, by check_min_host_version.
  auto with_min = [](const std::string& version) {
    return *parse_plugin_toml(manifest_text("p", "1.0.0", "min_host_version = \"" + version + "\"\n"));
  };
  // The host here is 0.2.1. A release candidate of that version ranks below it, so it passes.
  for (const char* ok : {"0.2.1", "0.2.0", "0.1.9", "0.2.1-rc.1"}) EXPECT_TRUE(check_min_host_version(with_min(ok))) << ok;
  // A build suffix ranks above the same version without one, so 0.2.1+build.5 counts as newer. The
  // error carries the plugin name, the wanted version and the host's.
  for (const char* newer : {"0.2.2", "0.3.0", "1.0.0", "0.2.1+build.5"})
    EXPECT_EQ(testkit::error_of(check_min_host_version(with_min(newer))),
              std::string("pluginRequiresNewerHost::p|") + newer + "|0.2.1");
  EXPECT_EQ(testkit::error_of(check_min_host_version(with_min("0.2"))), "invalidPluginVersion::0.2");
}

TEST_F(Registry, MissingFolderListsNothing) {
  EXPECT_TRUE(scan_plugins(plugins / "absent").empty());
  EXPECT_TRUE(scan_plugins(plugins.path()).empty());
}

TEST_F(Registry, UnreadableManifestIsListedWithItsError) {
  // The folder has no plugin.toml, yet must be listed. The plain file written next to it must not
  // be, or the count in only() would be 2.
  std::filesystem::create_directories(plugins / "alpha");
  write_text(plugins / ".version-floors.json", "{}");
  PluginInfo info = only();
  // With no manifest to read, the folder name stands in for both names.
  EXPECT_EQ(info.name, "alpha");
  EXPECT_EQ(info.display_name, "alpha");
  EXPECT_EQ(info.version, "");
  EXPECT_FALSE(info.enabled);
  ASSERT_TRUE(info.error);
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(info.error->rfind("plugin.toml not readable: ", 0), 0u) << *info.error;
  auto json = to_json(info);
  EXPECT_EQ(json["permissions"]["filesystem"], "none");
  EXPECT_EQ(json["settings"]["fields"], nlohmann::ordered_json::array());

  write_text(plugins / "alpha" / "plugin.toml", "[package]\nversion = \"1\"\nentry = \"main.wasm\"\n");
  EXPECT_EQ(only().error->rfind("invalid plugin.toml: missing field `name`", 0), 0u) << *only().error;
  // This manifest parses, so the error comes from the name check instead.
  write_text(plugins / "alpha" / "plugin.toml", manifest_text("a:b", "1.0.0"));
  EXPECT_EQ(only().error, "invalid plugin name");
}

TEST_F(Registry, RecordsCarryInterfaceAndHostVersionErrors) {
  // bt1 has two faults: it leaves abi at its default of 1 and asks for a newer host. The ABI error
  // is the one reported.
  add("bt1", manifest_text("bt1", "1.0.0", "extension_points = [\"BackupTarget\"]\nmin_host_version = \"9.0.0\"\n"));
  add("bt2", manifest_text("bt2", "1.0.0", "extension_points = [\"BackupTarget\"]\nabi = 2\n"));
  add("newer", manifest_text("newer", "1.0.0", "min_host_version = \"0.2.2\"\n"));
  add("bad", manifest_text("bad", "1.0.0", "min_host_version = \"0.2\"\n"));
  add("lower", manifest_text("lower", "1.0.0", "extension_points = [\"backuptarget\"]\n"));
  auto list = scan_plugins(plugins.path());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "bad");
  EXPECT_EQ(list[0].error, "invalidPluginVersion::0.2");
  EXPECT_EQ(list[1].error, "pluginAbiOutdated::bt1");
  EXPECT_EQ(list[2].error, std::nullopt);
  EXPECT_EQ(list[4].error, "pluginRequiresNewerHost::newer|0.2.2|0.2.1");
  // Narrows the list in place. bt1 goes although it declares BackupTarget, as it carries an error,
  // and lower goes because the point's name is compared with case.
  keep_backup_targets(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "bt2");
  EXPECT_TRUE(find_plugin_by_name(plugins.path(), "bt2"));
  EXPECT_FALSE(find_plugin_by_name(plugins.path(), "bt1"));
  EXPECT_FALSE(find_plugin_by_name(plugins.path(), "lower"));
}

TEST_F(Registry, SortsByNameBytes) {
  // In byte order "Z" (0x5A) precedes "a" (0x61), and "ab" precedes "abc" as its prefix.
  for (const char* name : {"alpha", "abc", "Zeta", "ab"}) add(std::string("dir-") + name, manifest_text(name, "1.0.0"));
  std::vector<std::string> names;
  for (const auto& info : scan_plugins(plugins.path())) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "ab", "abc", "alpha"}));
}

TEST_F(Registry, DisabledMarkerOfAnyKindTurnsThePluginOff) {
  add("p", manifest_text("p", "1.0.0", "extension_points = [\"PreviewProvider\"]\n"));
  EXPECT_TRUE(only().enabled);
  ASSERT_TRUE(set_plugin_enabled(plugins.path(), "p", false));
  EXPECT_FALSE(only().enabled);
  auto list = scan_plugins(plugins.path());
  EXPECT_TRUE(filter_plugins_by_point(list, "PreviewProvider").empty());
  ASSERT_TRUE(set_plugin_enabled(plugins.path(), "p", false));  // again: rewritten empty
  EXPECT_EQ(testkit::read_text(plugins / "p" / ".disabled"), "");
  ASSERT_TRUE(set_plugin_enabled(plugins.path(), "p", true));
  EXPECT_TRUE(only().enabled);
  // The list must be taken again, since the earlier one still records the plugin as disabled.
  list = scan_plugins(plugins.path());
  EXPECT_EQ(filter_plugins_by_point(list, "PreviewProvider").size(), 1u);

  // Enabling has just removed the marker file, so the path is free for a folder of that name.
  std::filesystem::create_directory(plugins / "p" / ".disabled");
  EXPECT_FALSE(only().enabled);
  EXPECT_TRUE(set_plugin_enabled(plugins.path(), "p", true));  // a folder cannot be removed: ignored
  EXPECT_FALSE(only().enabled);
}

TEST_F(Registry, SetEnabledChecksTheNameAndReportsAMissingFolder) {
  EXPECT_EQ(testkit::error_of(set_plugin_enabled(plugins.path(), "../a", false)), "invalid plugin name");
  EXPECT_EQ(testkit::error_of(set_plugin_enabled(plugins.path(), " ", false)), "plugin name must not be empty");
  // Enabling has no marker to remove and succeeds even without the folder; disabling must create a
  // file inside it and fails.
  EXPECT_TRUE(set_plugin_enabled(plugins.path(), "ghost", true));
  auto disabled = set_plugin_enabled(plugins.path(), "ghost", false);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "No such file or directory");
}

TEST_F(Registry, SupportedExtensionsIgnoreAsciiCase) {
  add("p", manifest_text("p", "1.0.0", "supported_extensions = [\"PNG\", \".jpg\"]\n"));
  EXPECT_TRUE(plugin_supports_extension(plugins.path(), "p", "png"));
  // Only case is evened out: the entry ".jpg" keeps its dot and does not match "jpg".
  EXPECT_FALSE(plugin_supports_extension(plugins.path(), "p", "jpg"));
  EXPECT_FALSE(plugin_supports_extension(plugins.path(), "ghost", "png"));
}
