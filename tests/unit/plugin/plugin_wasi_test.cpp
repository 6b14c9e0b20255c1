/*
 * Runs guest.wasm on a temporary plugin folder and checks three layers in turn. The first tests
 * build WASI contexts directly and look at which paths the guest reaches under the given
 * permissions. The next goes through prepare_plugin_instance, where a signed folder is verified
 * and its compiled module is kept in the host. The last two go through PluginInstancePool, which
 * keeps an instance between uses. In these later tests the steps build on each other: the counts
 * of compilations and instantiations add up from the first call on.
 */
#include "plugin/call.hpp"
#include "plugin/instance_pool.hpp"
#include "plugin/prepare.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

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

class PluginWasi : public ::testing::Test {
 protected:
  TempDir work;
  // Builds the context, compiles the guest and instantiates it with the same permissions for both.
  // The checks are EXPECT because gtest's ASSERT macros only work in functions that return void.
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
  // Folds reply and failure into one string for comparison. A failed call begins with "error: ",
  // while an errno the guest itself reports, such as "open: errno", arrives as an ordinary reply
  // without that prefix.
  static std::string call(PluginInstance& plugin, const std::string& name, const std::string& input) {
    auto out = call_plugin_bytes(plugin, name, as_bytes(input));
    return out ? std::string(as_text(*out)) : "error: " + out.error().text();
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
  // rfind with position 0 tests the start of the reply only. A failure of the call would start
  // with "error: " and so not pass for the guest's own refusal.
  EXPECT_EQ(call(*plugin, "write_file", "/data/new.txt\nx").rfind("open: errno", 0), 0u);
  EXPECT_EQ(call(*plugin, "remove_file", "/data/seed.txt").rfind("unlink: errno", 0), 0u);
  EXPECT_TRUE(fs::exists(work / "plugin" / "data" / "seed.txt"));
  EXPECT_FALSE(fs::exists(work / "plugin" / "data" / "new.txt"));
}

TEST_F(PluginWasi, NothingOutsideTheMountIsReachable) {
  write_text(work / "secret.txt", "secret");
  write_text(work / "plugin" / "data" / "inner.txt", "inner");
  fs::create_symlink(work / "secret.txt", work / "plugin" / "data" / "link.txt");
  // This link leads to the work folder, so /data/up/secret.txt would be the very secret.txt above
  // if the link were followed.
  fs::create_directory_symlink(work.path(), work / "plugin" / "data" / "up");
  auto plugin = with_data("read_write");
  for (const char* path : {"/data/../secret.txt", "/data/link.txt", "/data/up/secret.txt", "/secret.txt",
                           "/data/./../secret.txt", "secret.txt"})
    EXPECT_EQ(call(*plugin, "read_file", path).rfind("open: errno", 0), 0u) << path;
  EXPECT_EQ(call(*plugin, "write_file", "/data/up/secret.txt\nowned").rfind("open: errno", 0), 0u);
  // Read from the host's side: the write above must not only report an error but also leave the
  // target as it was.
  EXPECT_EQ(read_text(work / "secret.txt"), "secret");
  // Shows that the mount itself works, so the refusals above come from the paths and not from a
  // missing /data.
  EXPECT_EQ(call(*plugin, "read_file", "/data/inner.txt"), "inner");
}

TEST_F(PluginWasi, MountsFollowPermissionsAndTheDataFolderMayBeALink) {
  // The permission is matched exactly: "Read" with a capital and "write" alone mount nothing, just
  // like "none".
  for (const char* none : {"none", "Read", "write"}) {
    PermissionsSection permissions;
    permissions.filesystem = none;
    auto wasi = build_plugin_wasi_context(work / ("plugin-" + std::string(none)), permissions, std::nullopt);
    ASSERT_TRUE(wasi);
    // Three descriptors are the standard streams 0 to 2. The first mount would be number 3.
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
  // A plain file where the folder is expected must not fail the build of the context; the mount is
  // just left out.
  write_text(work / "project" / ".zarn" / "immutable", "a file, not a folder");
  auto without = build_plugin_wasi_context(work / "plugin", fragments, work / "project");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->descriptors().size(), 3u);
  fs::remove(work / "project" / ".zarn" / "immutable");
  fs::create_directories(work / "project" / ".zarn" / "immutable");
  auto with = build_plugin_wasi_context(work / "plugin", fragments, work / "project");
  ASSERT_TRUE(with);
  // Only one mount is added, although plugin/data exists by now: filesystem was left at its
  // default here, which mounts no data folder.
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
  // The second preparation on the same host finds the module compiled before, so the count stays
  // at 1.
  ASSERT_TRUE(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key()));
  EXPECT_EQ(host.modules.compilations(), 1u);

  // Same bytes rewritten in place: a new time, so the module is compiled again.
  auto wasm = read_bytes(folder / "main.wasm");
  // The time is moved by a fixed five seconds, since a plain rewrite could land on the same time
  // where the file system's clock is coarse.
  fs::last_write_time(folder / "main.wasm", fs::last_write_time(folder / "main.wasm") + std::chrono::seconds(5));
  ASSERT_TRUE(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key()));
  EXPECT_EQ(host.modules.compilations(), 2u);

  // Changed bytes with the old time and size fail verification, never reuse.
  auto stamp = fs::last_write_time(folder / "main.wasm");
  // Flipping the lowest bit of the last byte changes the content and keeps the size.
  wasm.back() ^= 1;
  write_bytes(folder / "main.wasm", wasm);
  // The write has set a new time. With the old one back, size and time match the compiled module's
  // and only the bytes tell the files apart.
  fs::last_write_time(folder / "main.wasm", stamp);
  EXPECT_EQ(error_of(prepare_plugin_instance(host, "p", std::nullopt, trusted_plugin_public_key())),
            "pluginSignatureInvalid::this plugin's signature could not be verified; reinstall it from an official "
            "signed plugin ZIP");
  EXPECT_EQ(error_of(prepare_plugin_instance(host, "../p", std::nullopt, trusted_plugin_public_key())),
            "invalid plugin name");
}

TEST_F(PluginWasi, APoolKeepsInstancesGivesEachUseTheWholeBudgetAndRechecksTheFiles) {
  PluginHost host(work / "plugins");
  fs::path folder = host.plugins_folder / "p";
  make_signed_plugin(folder, manifest_text("p", "1.0.0"), test_module("guest.wasm"), work / "p.zip");
  PluginInstancePool pool(host, "p");
  // Makes a use for pool.run that passes n to the guest as four raw bytes. The inner lambda copies
  // n, because the outer call has returned by the time the pool runs it.
  auto count = [](std::uint32_t n) {
    return [n](PluginInstance& instance) -> ErrorOr<void> {
      Bytes input(4);
      std::memcpy(input.data(), &n, 4);
      TRY(call_plugin_bytes(instance, "count", input));
      return {};
    };
  };
  std::int64_t per_thousand = 0;
  // An empty first argument means that no manifest check is run; a later step passes one that
  // refuses.
  ASSERT_TRUE(pool.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
    TRY(count(1000)(instance));
    std::int64_t left = instance.fuel_left();
    TRY(count(2000)(instance));
    per_thousand = left - instance.fuel_left();
    return {};
  }));
  ASSERT_GT(per_thousand, 1000);
  // About 60% of the budget each: on one store without a refill the second
  // would run out.
  auto most = static_cast<std::uint32_t>(60'000'000.0 / static_cast<double>(per_thousand) * 1000);
  auto first = pool.run({}, count(most));
  ASSERT_TRUE(first) << first.error();
  auto second = pool.run({}, count(most));
  ASSERT_TRUE(second) << second.error();
  // Three uses have gone by on a single instance, so a use that succeeds gives its instance back
  // to the pool.
  EXPECT_EQ(pool.instantiations(), 1u);
  EXPECT_EQ(host.modules.compilations(), 1u);

  // A use that fails may leave the guest half-way: its instance goes.
  EXPECT_EQ(error_of(pool.run({}, [](PluginInstance&) -> ErrorOr<void> { return fail_without_code("broken"); })), "broken");
  ASSERT_TRUE(pool.run({}, count(1)));
  // The failing use never called the guest, yet its instance was dropped: the returned failure
  // alone decides. The replacement raises the count from 1 to 2.
  EXPECT_EQ(pool.instantiations(), 2u);

  // The manifest check comes before anything else is used.
  EXPECT_EQ(error_of(pool.run([](const PluginToml&) -> ErrorOr<void> { return fail_without_code("refused"); }, count(1))),
            "refused");

  // Bytes changed under a kept instance, size and time put back: refused.
  auto wasm = read_bytes(folder / "main.wasm");
  // The signed bytes stay in wasm for the last step; only this copy is altered.
  auto changed = wasm;
  changed.back() ^= 1;
  auto stamp = fs::last_write_time(folder / "main.wasm");
  write_bytes(folder / "main.wasm", changed);
  fs::last_write_time(folder / "main.wasm", stamp);
  EXPECT_EQ(error_of(pool.run({}, count(1))),
            "pluginSignatureInvalid::this plugin's signature could not be verified; reinstall it from an official "
            "signed plugin ZIP");
  // The signed bytes back: verified again and run on a new instance.
  write_bytes(folder / "main.wasm", wasm);
  ASSERT_TRUE(pool.run({}, count(1)));
  // One more than before: neither the refused manifest nor the failed verification raised the
  // count, only the run after the signed bytes were back.
  EXPECT_EQ(pool.instantiations(), 3u);
}

TEST_F(PluginWasi, APooledInstanceStartsEveryUseAsItWasMade) {
  PluginHost host(work / "plugins");
  fs::path folder = host.plugins_folder / "p";
  make_signed_plugin(folder, manifest_text("p", "1.0.0", "[permissions]\nfilesystem = \"read_write\"\n"),
                     test_module("guest.wasm"), work / "p.zip");
  PluginInstancePool pool(host, "p");
  // Runs one export on a pooled instance; its reply, or the failure.
  auto use = [&](const std::string& name, std::optional<Bytes> input = std::nullopt) {
    // The reply leaves the lambda by reference, and the lambda returns success even when the
    // export fails. The pool therefore keeps the instance, and ran fails only when the pool could
    // not run the use.
    std::string reply;
    auto ran = pool.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
      auto out = input ? call_plugin_bytes(instance, name, *input) : call_plugin_export(instance, name);
      reply = out ? std::string(as_text(*out)) : "error: " + out.error().text();
      return {};
    });
    return ran ? reply : "error: " + ran.error().text();
  };
  auto mib = [](std::uint32_t n) {
    Bytes input(4);
    std::memcpy(input.data(), &n, 4);
    return input;
  };
  std::uint64_t made_bytes = 0;
  ASSERT_TRUE(pool.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
    // Taken in the pool's first use, before this test has called an export, so it is the size a
    // new instance has.
    made_bytes = instance.memory_export("memory")->ByteSize();
    return {};
  }));

  // Static data written by one use is gone for the next.
  EXPECT_EQ(use("visits"), "1");
  // If static data survived, the second visit would answer 2.
  EXPECT_EQ(use("visits"), "1");

  // A use that grows memory far past what a new instance has: the next use
  // finds memory at its first size, and pages grown anew read as zero
  // though the earlier use wrote into them.
  std::string pages = use("take_mib", mib(40));
  // Stops here on a failure, since stoull below would throw on its text.
  ASSERT_FALSE(pages.starts_with("error")) << pages;
  // A WebAssembly page is 65536 bytes, so 40 MiB are 640 pages on top of the first size.
  EXPECT_GE(std::stoull(pages) * 65536, made_bytes + 40u * 1024 * 1024);
  EXPECT_EQ(use("grown_is_zero"), "zero");
  ASSERT_TRUE(pool.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
    EXPECT_EQ(instance.memory_export("memory")->ByteSize(), made_bytes);
    return {};
  }));
  // If growth added up between uses, one reply would be 32 pages larger. The two calls may run in
  // either order, which equality does not mind.
  EXPECT_EQ(use("take_mib", mib(2)), use("take_mib", mib(2)));

  // A file the guest left open is closed: the next use gets the same number.
  const Bytes path = {'/', 'd', 'a', 't', 'a', '/', 'l', 'e', 'f', 't'};
  std::string fd = use("open_left", path);
  // Without this check two equal error texts would pass for equal descriptor numbers below.
  ASSERT_FALSE(fd.starts_with("error")) << fd;
  EXPECT_EQ(use("open_left", path), fd);

  // One instance served the whole test, so the clean state seen above comes from resetting it and
  // not from making another.
  EXPECT_EQ(pool.instantiations(), 1u);
}
