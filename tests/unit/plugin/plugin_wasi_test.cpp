#include "plugin/call.hpp"
#include "plugin/prepare.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

#include "plugin/trusted_key.hpp"
#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::plugin;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

class PluginWasi : public ::testing::Test {
 protected:
  TempDir work;
  std::unique_ptr<PluginInstance> with_data(const std::string& filesystem) {
    PermissionsSection permissions;
    permissions.filesystem = filesystem;
    auto wasi = build_plugin_wasi_context(work / "plugin", permissions, std::nullopt);
    EXPECT_TRUE(wasi) << wasi.error();
    auto module = compile_module(test_module("guest.wasm"));
    auto plugin = instantiate_plugin(**module, std::move(*wasi), InstanceOptions{"p", permissions});
    EXPECT_TRUE(plugin) << plugin.error();
    return std::move(*plugin);
  }
  static std::string call(PluginInstance& plugin, const std::string& name, const std::string& input) {
    auto out = call_plugin_bytes(plugin, name, as_bytes(input));
    return out ? std::string(as_text(*out)) : "error: " + out.error();
  }
};

}  // namespace

TEST_F(PluginWasi, ReadWriteMountKeepsFilesInTheDataFolder) {
  auto plugin = with_data("read_write");
  EXPECT_EQ(call(*plugin, "write_file", "/data/note.txt\nhello there"), "ok");
  EXPECT_EQ(read_text(work / "plugin" / "data" / "note.txt"), "hello there");
  EXPECT_EQ(call(*plugin, "read_file", "/data/note.txt"), "hello there");
  EXPECT_EQ(call(*plugin, "remove_file", "/data/note.txt"), "ok");
  EXPECT_FALSE(fs::exists(work / "plugin" / "data" / "note.txt"));
}

TEST_F(PluginWasi, ReadOnlyMountRefusesWrites) {
  write_text(work / "plugin" / "data" / "seed.txt", "seeded");
  auto plugin = with_data("read");
  EXPECT_EQ(call(*plugin, "read_file", "/data/seed.txt"), "seeded");
  EXPECT_EQ(call(*plugin, "write_file", "/data/new.txt\nx").rfind("open: errno", 0), 0u);
  EXPECT_EQ(call(*plugin, "remove_file", "/data/seed.txt").rfind("unlink: errno", 0), 0u);
  EXPECT_TRUE(fs::exists(work / "plugin" / "data" / "seed.txt"));
  EXPECT_FALSE(fs::exists(work / "plugin" / "data" / "new.txt"));
}

TEST_F(PluginWasi, NothingOutsideTheMountIsReachable) {
  write_text(work / "secret.txt", "secret");
  write_text(work / "plugin" / "data" / "inner.txt", "inner");
  fs::create_symlink(work / "secret.txt", work / "plugin" / "data" / "link.txt");
  fs::create_directory_symlink(work.path(), work / "plugin" / "data" / "up");
  auto plugin = with_data("read_write");
  for (const char* path : {"/data/../secret.txt", "/data/link.txt", "/data/up/secret.txt", "/secret.txt",
                           "/data/./../secret.txt", "secret.txt"})
    EXPECT_EQ(call(*plugin, "read_file", path).rfind("open: errno", 0), 0u) << path;
  EXPECT_EQ(call(*plugin, "write_file", "/data/up/secret.txt\nowned").rfind("open: errno", 0), 0u);
  EXPECT_EQ(read_text(work / "secret.txt"), "secret");
  EXPECT_EQ(call(*plugin, "read_file", "/data/inner.txt"), "inner");
}

TEST_F(PluginWasi, MountsFollowPermissionsAndTheDataFolderMayBeALink) {
  for (const char* none : {"none", "Read", "write"}) {
    PermissionsSection permissions;
    permissions.filesystem = none;
    auto wasi = build_plugin_wasi_context(work / ("plugin-" + std::string(none)), permissions, std::nullopt);
    ASSERT_TRUE(wasi);
    EXPECT_EQ(wasi->descriptors().size(), 3u) << none;
    EXPECT_FALSE(fs::exists(work / ("plugin-" + std::string(none)) / "data"));
  }
  // A shared store: the data folder itself is a link, and it is followed.
  write_text(work / "shared" / "object", "shared");
  fs::create_directories(work / "plugin");
  fs::create_directory_symlink(work / "shared", work / "plugin" / "data");
  auto plugin = with_data("read");
  EXPECT_EQ(call(*plugin, "read_file", "/data/object"), "shared");

  PermissionsSection fragments;
  fragments.read_fragments = true;
  fs::create_directories(work / "project" / ".zarn");
  write_text(work / "project" / ".zarn" / "immutable", "a file, not a folder");
  auto without = build_plugin_wasi_context(work / "plugin", fragments, work / "project");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->descriptors().size(), 3u);
  fs::remove(work / "project" / ".zarn" / "immutable");
  fs::create_directories(work / "project" / ".zarn" / "immutable");
  auto with = build_plugin_wasi_context(work / "plugin", fragments, work / "project");
  ASSERT_TRUE(with);
  ASSERT_EQ(with->descriptors().size(), 4u);
  EXPECT_EQ(with->descriptors().at(3).preopen_name, "/zarn-data");
  EXPECT_FALSE(with->descriptors().at(3).writable);
}

TEST_F(PluginWasi, PreparedPluginsAreVerifiedAndTheirModulesCached) {
  PluginHost host(work / "plugins");
  fs::path folder = host.plugins_folder / "p";
  make_signed_plugin(folder, manifest_text("p", "1.0.0"), test_module("guest.wasm"), work / "p.zip");
  auto first = prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(call(*first->instance, "echo", "one"), "one");
  ASSERT_TRUE(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key()));
  EXPECT_EQ(host.modules.compilations(), 1u);

  // Same bytes rewritten in place: a new time, so the module is compiled again.
  auto wasm = read_bytes(folder / "main.wasm");
  fs::last_write_time(folder / "main.wasm", fs::last_write_time(folder / "main.wasm") + std::chrono::seconds(5));
  ASSERT_TRUE(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key()));
  EXPECT_EQ(host.modules.compilations(), 2u);

  // Changed bytes with the old time and size fail verification, never reuse.
  auto stamp = fs::last_write_time(folder / "main.wasm");
  wasm.back() ^= 1;
  write_bytes(folder / "main.wasm", wasm);
  fs::last_write_time(folder / "main.wasm", stamp);
  EXPECT_EQ(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key()).error(),
            "pluginSignatureInvalid::this plugin's signature could not be verified; reinstall it from an official "
            "signed plugin ZIP");
  EXPECT_EQ(prepare_plugin_instance(host, "../p", std::nullopt, trusted_plugin_public_key()).error(), "invalid plugin name");
}
