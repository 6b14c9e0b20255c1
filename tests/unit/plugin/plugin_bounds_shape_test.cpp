// What a module's shape can make the host do, through the real runtime: each
// row a guest installed as a signed plugin and loaded as a use loads it,
// held against the bounds src/plugin/README.md states, or refused at
// install and at load with the error that says why.

#include "plugin/extension_points.hpp"
#include "plugin/install.hpp"
#include "plugin/instance_pool.hpp"
#include "plugin/module_shape.hpp"

#include "ipc_session_fixture.hpp"
#include "plugin_host_fixture.hpp"
#include "shaped_module.hpp"
#include "widest_module.hpp"

#include <malloc.h>

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

using namespace corvane;
using namespace corvane::plugin;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view exports_only_its_own = "; a plugin may export only functions of its own";

class PluginShapeBounds : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    PluginHostFixture::TearDown();
  }

  // A Translation plugin `name` with this module, signed in `folder` and
  // packed into `zip`.
  static void sign(const fs::path& folder, const fs::path& zip, const std::string& name, const Bytes& wasm,
                   std::string_view permissions) {
    std::string manifest = manifest_text(name, "1.0.0", "extension_points = [\"Translation\"]\n" + std::string(permissions));
    make_signed_plugin(folder, manifest, wasm, zip);
  }

  // Placed in the plugins folder as an earlier version would have installed it.
  void place(const std::string& name, const Bytes& wasm, std::string_view permissions = "") {
    sign(host->plugins_folder / name, work / (name + ".zip"), name, wasm, permissions);
  }

  // Through the front door: its signed ZIP verified and installed.
  ErrorOr<PluginInfo> install_zip(const std::string& name, const Bytes& wasm, std::string_view permissions = "") {
    fs::path zip = work / "src" / (name + ".zip");
    sign(work / "src" / name, zip, name, wasm, permissions);
    auto folder = verify_plugin_zip(zip, verified, trusted_plugin_public_key());
    if (!folder) return fail(folder.error());
    return install_plugin(host->plugins_folder, *folder, verified);
  }

  ErrorOr<PreparedPlugin> load(const std::string& name) {
    return prepare_plugin_instance(*host, name, std::nullopt, trusted_plugin_public_key());
  }

  VerifiedZips verified;
};

// What the heap holds now, when the allocator can tell (a sanitizer's cannot).
std::optional<std::size_t> heap_in_use() {
  struct mallinfo2 now = ::mallinfo2();
  std::size_t total = now.uordblks + now.hblkhd;
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace

// The modules every use refused, some by crashing the host (a host import
// handed back as an export, blocks nested past the stack): each is refused
// at install with pluginModuleRefused, and when an earlier version put it in
// the plugins folder, at every load, while the other plugins still answer.
TEST_F(PluginShapeBounds, ModulesOverABoundAreRefusedAtInstallAndAtLoad) {
  struct Row {
    const char* what;
    Bytes wasm;
    std::string permissions;
    std::string error;
  };
  const std::string over_limit = "failed to instantiate plugin: the module declares ";
  std::vector<Row> rows{
      {"alloc is the host's fd_close", test_module("reexported_alloc.wasm"), "",
       "failed to load module: the export `alloc` is the imported function `wasi_snapshot_preview1::fd_close`" +
           std::string(exports_only_its_own)},
      {"get_translations is the host's encrypt", test_module("reexported_export.wasm"), "[permissions]\ncrypto = true\n",
       "failed to load module: the export `get_translations` is the imported function `corvane::encrypt`" +
           std::string(exports_only_its_own)},
      {"25,000 nested blocks", test_module("deep_blocks.wasm"), "",
       "failed to instantiate plugin: function 1 nests blocks more than 10000 deep"},
      {"one block too deep", shaped_module({.block_depth = max_block_depth + 1}), "",
       "failed to instantiate plugin: function 1 nests blocks more than 10000 deep"},
      {"types", shaped_module({.extra_types = max_types - 2}), "", over_limit + "10001 types, more than the limit of 10000"},
      {"imports", shaped_module({.imports = max_imports + 1}), "", over_limit + "1001 imports, more than the limit of 1000"},
      {"functions", shaped_module({.imports = 1, .extra_functions = max_functions - 2}), "",
       over_limit + "100001 functions, more than the limit of 100000"},
      {"globals", shaped_module({.globals = max_globals + 1}), "", over_limit + "10001 globals, more than the limit of 10000"},
      {"exports", shaped_module({.extra_exports = max_exports - 2}), "", over_limit + "10001 exports, more than the limit of 10000"},
      {"data segments", shaped_module({.data_segments = max_data_segments}), "",
       over_limit + "10001 data segments, more than the limit of 10000"},
      {"element segments", shaped_module({.element_segments = max_element_segments + 1}), "",
       over_limit + "10001 element segments, more than the limit of 10000"},
      {"elements", shaped_module({.element_segments = 1, .table_elements = max_segment_elements}), "",
       over_limit + "100001 elements in its element segments, more than the limit of 100000"},
  };
  install("ext-trans-a");
  write_text(host->plugins_folder / "ext-trans-a" / "data" / "en.json", R"({"hello":"A"})");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    std::string name = "refused-" + std::to_string(i);
    EXPECT_EQ(error_of(install_zip(name, row.wasm, row.permissions)), "pluginModuleRefused::" + row.error);
    EXPECT_FALSE(fs::exists(host->plugins_folder / name));
    place(name, row.wasm, row.permissions);
    EXPECT_EQ(error_of(load(name)), row.error);
  }
  // The start-up call that met these first: each refused plugin is left
  // out, the good one answers.
  EXPECT_EQ(get_plugin_translations(*host, "en", trusted_plugin_public_key()), nlohmann::json({{"hello", "A"}}));
}

// A module larger than a plugin ZIP can carry is refused at load before it
// is read, whatever else is wrong with it.
TEST_F(PluginShapeBounds, AModuleTooLargeIsRefusedBeforeItIsRead) {
  place("large", shaped_module({}));
  Bytes large = shaped_module({.padding_bytes = static_cast<std::uint32_t>(max_module_bytes)});
  write_bytes(host->plugins_folder / "large" / "main.wasm", large);
  EXPECT_EQ(error_of(load("large")), fmt::format("failed to instantiate plugin: the module is {} bytes, more than the "
                                                 "limit of 10485760",
                                                 large.size()));
  EXPECT_EQ(error_of(compile_module(large)), error_of(load("large")));
}

// At every bound at once a module loads and runs; making its instance is
// charged to the use's budget and takes the host no more memory than the
// README says.
TEST_F(PluginShapeBounds, AModuleAtEveryBoundIsChargedForItsInstance) {
  place("widest", shaped_module(at_every_bound()));
  {
    auto first = load("widest");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(call(*first->instance, "get_translations", "en"), "{}");
    // At least a unit for every thing made, and not so much that a module at
    // the bounds could not run.
    std::int64_t charged = plugin_fuel_budget - first->instance->fuel_left();
    std::int64_t things = max_types + max_functions + max_globals + max_exports + max_data_segments +
                          max_element_segments + max_segment_elements;
    EXPECT_GT(charged, things);
    EXPECT_LT(charged, plugin_fuel_budget / 10);
  }

  // The module is compiled and cached by now: what a use holds is its instance.
  auto before = heap_in_use();
  auto second = load("widest");
  ASSERT_TRUE(second) << second.error();
  auto after = heap_in_use();
  if (before && after) EXPECT_LT(*after - *before, std::size_t{96} << 20) << "bytes held by one instance";
  EXPECT_EQ(plugin_fuel_budget - second->instance->fuel_left(), second->instance->instantiation_fuel());
}

// Instances of a run's pool: an instance is kept only when its memory as
// made is small, putting one back costs its use what making it would, and
// one whose data folder was swapped for another folder under the same
// number is not put back.
TEST_F(PluginShapeBounds, APoolKeepsOnlySmallInstancesChargesThePutBackAndComparesDescriptorsByWhatTheyAre) {
  // A use's fuel as it starts, and what making its instance cost.
  auto start_of_use = [](PluginInstancePool& pool) {
    std::pair<std::int64_t, std::int64_t> fuel{};
    EXPECT_TRUE(pool.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
      fuel = {instance.fuel_left(), instance.instantiation_fuel()};
      return {};
    }));
    return fuel;
  };

  place("small", shaped_module({.memory_pages = 2, .extra_functions = 1000, .globals = 100}));
  PluginInstancePool small(*host, "small");
  for (int use = 0; use < 3; ++use) {
    auto [fuel, instantiation] = start_of_use(small);
    EXPECT_GT(instantiation, 1000 + 100 + 2 * WABT_PAGE_SIZE / 64);
    EXPECT_EQ(fuel, plugin_fuel_budget - instantiation) << "use " << use;
  }
  EXPECT_EQ(small.instantiations(), 1u);

  // 12.5 MiB of memory as made: every use makes its own, and pays for it.
  constexpr std::uint32_t pages = 200;
  place("large-memory", shaped_module({.memory_pages = pages}));
  PluginInstancePool large(*host, "large-memory");
  for (int use = 0; use < 3; ++use) {
    std::int64_t fuel = 0;
    ASSERT_TRUE(large.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
      fuel = instance.fuel_left();
      return {};
    }));
    EXPECT_LE(fuel, plugin_fuel_budget - std::int64_t{pages} * WABT_PAGE_SIZE / 64);
  }
  EXPECT_EQ(large.instantiations(), 3u);

  make_signed_plugin(host->plugins_folder / "swap",
                     manifest_text("swap", "1.0.0", "[permissions]\nfilesystem = \"read_write\"\n"),
                     test_module("folder_swap.wasm"), work / "swap.zip");
  PluginInstancePool swap(*host, "swap");
  auto use = [&](const char* name) {
    std::string reply;
    auto ran = swap.run({}, [&](PluginInstance& instance) -> ErrorOr<void> {
      reply = call0(instance, name);
      return {};
    });
    return ran ? reply : "error: " + ran.error().text();
  };
  ASSERT_EQ(use("swap_data_folder"), "ok");
  EXPECT_EQ(use("mark"), "ok");
  fs::path data = host->plugins_folder / "swap" / "data";
  EXPECT_TRUE(fs::exists(data / "marker"));
  EXPECT_FALSE(fs::exists(data / "sub" / "inner" / "marker"));
  EXPECT_EQ(swap.instantiations(), 2u);
}

// The headless runner, which the first of these ended on this very call:
// it answers without the refused plugins and goes on answering.
TEST(PluginShapeRunner, AnswersTheStartUpCallBesideRefusedPlugins) {
  TempDir home;
  fs::path plugins = home / "data" / "app.corvane.desktop" / "plugins";
  fs::create_directories(plugins);
  for (const char* name : {"shape-deep-blocks", "shape-reexported-alloc", "shape-reexported-export"})
    fs::copy(test_plugins_dir() / "installed" / name, plugins / name, fs::copy_options::recursive);
  auto command = [](std::string name, nlohmann::json args) {
    return nlohmann::json{{"cmd", std::move(name)}, {"args", std::move(args)}};
  };
  auto transcript = run_ipc_commands(home, {command("get_plugin_translations", {{"lang", "en"}}),
                                            command("list_plugins", nlohmann::json::object())});
  EXPECT_EQ(transcript.answers[0], nlohmann::json({{"ok", nlohmann::json::object()}}));
  ASSERT_TRUE(transcript.answers[1].contains("ok")) << transcript.answers[1].dump();
  EXPECT_EQ(transcript.answers[1]["ok"].size(), 3u);
}
