#include "plugin/call.hpp"
#include "plugin/host_functions.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::plugin;
using testkit::test_module;

namespace {

ErrorOr<std::unique_ptr<PluginInstance>> start(const std::string& file, PermissionsSection permissions = {},
                                               WasiContext wasi = WasiContext()) {
  auto module = TRY(compile_module(test_module(file)));
  return instantiate_plugin(*module, std::move(wasi), InstanceOptions{"test", std::move(permissions)});
}

std::unique_ptr<PluginInstance> guest() {
  auto plugin = start("guest.wasm");
  EXPECT_TRUE(plugin) << plugin.error();
  return plugin ? std::move(*plugin) : nullptr;
}

std::string text(const ErrorOr<Bytes>& bytes) { return bytes ? std::string(as_text(*bytes)) : "error: " + bytes.error().text(); }

Bytes count_input(std::uint32_t iterations) {
  Bytes input(4);
  std::memcpy(input.data(), &iterations, 4);
  return input;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
bool contains(const Error& error, std::string_view part) { return contains(error.text(), part); }

}  // namespace

TEST(PluginCall, InputAtTheSixtyFourMebibyteBoundary) {
  auto plugin = guest();
  Bytes limit(max_plugin_io_bytes, 'x');
  EXPECT_EQ(text(call_plugin_bytes(*plugin, "size", limit)), "67108864");
  limit.push_back('x');
  auto over = call_plugin_bytes(*plugin, "size", limit);
  EXPECT_EQ(testkit::error_of(over), "plugin I/O exceeds the 64 MiB limit");
}

TEST(PluginCall, EchoesAndAnswersTheSpecialResults) {
  auto plugin = guest();
  Bytes input{'a', 'b', 'c'};
  EXPECT_EQ(text(call_plugin_bytes(*plugin, "echo", input)), "abc");
  EXPECT_EQ(text(call_plugin_export(*plugin, "hello")), "hello");
  EXPECT_EQ(text(call_plugin_export(*plugin, "empty")), "");
  EXPECT_EQ(testkit::error_of(call_plugin_export(*plugin, "minus_one")), "plugin I/O exceeds the 64 MiB limit");
  EXPECT_EQ(testkit::error_of(call_plugin_export(*plugin, "zero_past_end")),
            "failed to read guest memory: out of bounds memory access");
  EXPECT_EQ(testkit::error_of(call_plugin_export(*plugin, "missing")),
            "plugin does not export missing(): failed to find function export `missing`");
  EXPECT_EQ(testkit::error_of(call_plugin_export(*plugin, "echo")),
            "plugin does not export echo(): type mismatch with parameters");
  EXPECT_EQ(testkit::error_of(call_plugin_bytes(*plugin, "hello", input)),
            "plugin does not export hello(ptr, len): type mismatch with parameters");
}

TEST(PluginCall, EmptyInputNeedsNoAlloc) {
  auto plugin = start("no_alloc.wasm");
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_EQ(text(call_plugin_bytes(**plugin, "take", {})), "");
  EXPECT_EQ(testkit::error_of(call_plugin_bytes(**plugin, "take", Bytes{1})),
            "plugin does not export alloc(len): failed to find function export `alloc`");
}

TEST(PluginCall, AllocOutsideMemoryIsRefused) {
  // grow.wasm's alloc answers 16 for any length.
  auto plugin = start("grow.wasm");
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_EQ(testkit::error_of(call_plugin_bytes(**plugin, "grow", Bytes(70000, 0))),
            "failed to write to guest memory: out of bounds memory access");
}

TEST(PluginImports, OnlyPermittedImportsAreLinked) {
  PermissionsSection oauth_only;
  oauth_only.oauth = true;
  auto plugin = start("forbidden_import.wasm", oauth_only);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "failed to instantiate plugin: unknown import: `corvane::http_request` has not been defined");
}

TEST(PluginFuel, AnEndlessLoopIsStoppedByTheBudget) {
  auto plugin = guest();
  auto spun = call_plugin_export(*plugin, "spin");
  ASSERT_FALSE(spun);
  EXPECT_EQ(spun.error(), std::string("spin failed: ") + std::string(fuel_exhausted_text));
  EXPECT_LT(plugin->fuel_left(), 0);
  // The store is spent, but a later call fails cleanly on a fresh thread.
  EXPECT_FALSE(call_plugin_export(*plugin, "hello"));
}

TEST(PluginFuel, TheBudgetIsSharedAcrossCalls) {
  auto plugin = guest();
  ASSERT_TRUE(call_plugin_bytes(*plugin, "count", count_input(1000)));
  std::int64_t after_small = plugin->fuel_left();
  ASSERT_TRUE(call_plugin_bytes(*plugin, "count", count_input(1000)));
  std::int64_t per_call = after_small - plugin->fuel_left();
  EXPECT_GT(per_call, 1000);  // the loop itself is charged, not only the call
  // Enough iterations for about 60% of the budget: once works, twice cannot.
  auto iterations = static_cast<std::uint32_t>(60'000'000 / (per_call / 1000.0));
  EXPECT_TRUE(call_plugin_bytes(*plugin, "count", count_input(iterations)));
  auto second = call_plugin_bytes(*plugin, "count", count_input(iterations));
  ASSERT_FALSE(second);
  EXPECT_TRUE(contains(second.error(), fuel_exhausted_text)) << second.error();
}

TEST(PluginFuel, BulkFillsPayByLength) {
  auto plugin = start("fill_loop.wasm");
  ASSERT_TRUE(plugin) << plugin.error();
  auto begin = std::chrono::steady_clock::now();
  auto filled = call_plugin_export(**plugin, "fill");
  ASSERT_FALSE(filled);
  EXPECT_TRUE(contains(filled.error(), fuel_exhausted_text)) << filled.error();
  // 256 MiB per fill at one unit per 64 bytes: about 24 fills, not millions.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

// The hostile guest imports both randomness and the retry sleep.
PermissionsSection hostile_permissions() {
  PermissionsSection permissions;
  permissions.oauth = true;
  permissions.network = true;
  return permissions;
}

TEST(PluginFuel, HostCallsPayTheirBaseAndTheirBytes) {
  PermissionsSection permissions = hostile_permissions();
  auto plugin = start("hostile.wasm", permissions);
  ASSERT_TRUE(plugin) << plugin.error();
  std::int64_t before = (*plugin)->fuel_left();
  ASSERT_TRUE(call_plugin_bytes(**plugin, "random_rounds", words({10})));
  // Ten replies of 4096 bytes, each a call of its own; the 4-byte input too.
  EXPECT_GE(before - (*plugin)->fuel_left(), 10 * (host_call_base_fuel + 4096) + 4);

  // 200,000 rounds would take 200,000 × 5,096 units: the budget ends the
  // loop long before, though the guest's own code costs almost nothing.
  auto looped = call_plugin_bytes(**plugin, "random_rounds", words({200'000}));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::string("random_rounds failed: ") + std::string(fuel_exhausted_text));
  EXPECT_LT((*plugin)->fuel_left(), 0);
}

// A retry back-off spends no execution budget: two of the longest sleeps fit
// into one use with fuel to spare. What bounds sleeping is the use's sleep
// limit (kept small here so that the test sleeps little): a sleep is cut to
// what is left of it, and once it is spent a sleep returns at once.
TEST(PluginFuel, SleepsSpendNoFuelAndEndAtTheUsesSleepLimit) {
  using std::chrono::milliseconds;
  PermissionsSection permissions = hostile_permissions();
  struct Case {
    std::uint32_t ms, rounds;
    milliseconds limit, left;
  } cases[] = {
      {0, 1000, milliseconds(50), milliseconds(50)},              // no sleep: nothing spent
      {10, 2, milliseconds(50), milliseconds(30)},                // both in full
      {60'000, 2, milliseconds(40), milliseconds(0)},             // the first is cut, the second has nothing left
      {4'294'967'295u, 1000, milliseconds(25), milliseconds(0)},  // -1 asks for 60 s each time
  };
  for (const Case& c : cases) {
    auto plugin = start("hostile.wasm", permissions);
    ASSERT_TRUE(plugin) << plugin.error();
    (*plugin)->state().fuel = 2'000'000;  // a thousand host calls and a little more
    (*plugin)->state().sleep_left = c.limit;
    auto slept = call_plugin_bytes(**plugin, "sleep_rounds", words({c.ms, c.rounds}));
    EXPECT_TRUE(slept) << c.ms << " ms x" << c.rounds << ": " << (slept ? "" : slept.error().text());
    EXPECT_EQ((*plugin)->state().sleep_left, c.left) << c.ms << " ms x" << c.rounds;
    EXPECT_GE((*plugin)->fuel_left(), 2'000'000 - std::int64_t{c.rounds} * (host_call_base_fuel + 100) - 10'000) << c.ms;
  }
}

TEST(PluginFuel, TheStartFunctionRunsUnderTheBudget) {
  auto endless = start("start_loop.wasm");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), std::string("failed to instantiate plugin: ") + std::string(fuel_exhausted_text));
  auto counted = start("start_counts.wasm");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_LT((*counted)->fuel_left(), plugin_fuel_budget);
}

TEST(PluginLimits, MemoryGrowthPastTheCapTraps) {
  auto plugin = start("grow.wasm");
  ASSERT_TRUE(plugin) << plugin.error();
  auto grow = [&](std::uint32_t pages) {
    Bytes input(4);
    std::memcpy(input.data(), &pages, 4);
    return call_plugin_bytes(**plugin, "grow", input);
  };
  // The answer is the old size in pages, as the packed word's length.
  auto grown = grow(4095);
  ASSERT_TRUE(grown) << grown.error();
  auto past = grow(1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(contains(past.error(), "memory limit exceeded")) << past.error();

  auto hog = call_plugin_export(*guest(), "hog");
  ASSERT_FALSE(hog);
  EXPECT_TRUE(contains(hog.error(), "memory limit exceeded")) << hog.error();
}

// A module that declares a smaller maximum than the host's cap is stopped by
// its own, and the trap says so rather than blaming the host's 256 MiB.
TEST(PluginLimits, GrowthPastTheModulesOwnMaximumNamesThatMaximum) {
  auto plugin = start("grow_capped.wasm");
  ASSERT_TRUE(plugin) << plugin.error();
  auto grown = call_plugin_bytes(**plugin, "grow", words({3}));
  ASSERT_TRUE(grown) << grown.error();
  auto past = call_plugin_bytes(**plugin, "grow", words({1}));
  ASSERT_FALSE(past);
  EXPECT_TRUE(contains(past.error(), "memory limit exceeded: the plugin's module declares its memory at most 4 pages"))
      << past.error();
  EXPECT_FALSE(contains(past.error(), "256 MiB")) << past.error();
}

// The interpreter keeps every table element on the host, outside the memory
// limit, so tables stay capped; a growth the cap (or the module's own
// maximum) refuses traps, naming the bound, instead of answering -1 to a
// plugin that may never look.
TEST(PluginLimits, TableGrowthPastTheCapTraps) {
  struct Step {
    const char* function;
    std::uint32_t elements;
    std::optional<std::uint32_t> old_size;  // none: the call traps
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* trap;
  } cases[] = {
      {"to the cap, then one past it",
       {{"grow_open", 99'999, 1}, {"grow_open", 0, 100'000}, {"grow_open", 1, std::nullopt}},
       "table limit exceeded: a plugin table cannot grow beyond 100000 elements"},
      {"a growth whose size overflows",
       {{"grow_open", 0xffff'ffff, std::nullopt}},
       "table limit exceeded: a plugin table cannot grow beyond 100000 elements"},
      {"the second table's own maximum",
       {{"grow_small", 9, 1}, {"grow_small", 1, std::nullopt}},
       "table limit exceeded: the plugin's module declares table 1 at most 10 elements"},
  };
  auto run = [](const Case& c) {
    auto plugin = start("table_grow.wasm");
    ASSERT_TRUE(plugin) << plugin.error();
    for (const Step& step : c.steps) {
      auto grown = call_plugin_bytes(**plugin, step.function, words({step.elements}));
      if (step.old_size) {
        ASSERT_TRUE(grown) << step.function << "(" << step.elements << "): " << grown.error();
        EXPECT_EQ(*grown, words({*step.old_size}));
      } else {
        ASSERT_FALSE(grown) << step.function << "(" << step.elements << ") answered instead of trapping";
        EXPECT_TRUE(contains(grown.error(), c.trap)) << grown.error();
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(PluginLimits, ModulesOverTheLimitsAreRefused) {
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"big_memory.wasm", "failed to instantiate plugin: memory of 4097 pages exceeds the limit of 4096 pages (256 MiB)"},
      {"big_table.wasm", "failed to instantiate plugin: table of 50000000 elements exceeds the limit of 100000"},
      {"many_locals.wasm", "failed to instantiate plugin: a function with 3001 locals exceeds the limit of 2048"},
  };
  for (const Case& c : cases) {
    auto plugin = start(c.file);
    ASSERT_FALSE(plugin) << c.file;
    EXPECT_EQ(plugin.error(), c.reason);
  }
}

TEST(PluginLimits, AnInvalidModuleIsRefusedBeforeRewriting) {
  auto plugin = start("invalid_global.wasm");
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().text().rfind("failed to load module: ", 0), 0u) << plugin.error();
  EXPECT_TRUE(contains(plugin.error(), "global variable out of range")) << plugin.error();
  EXPECT_EQ(testkit::error_of(compile_module(Bytes{'n', 'o'})).text().rfind("failed to load module: ", 0), 0u);
}

// A custom section's contents are free, but its size and its UTF-8 name are
// part of the module's encoding: a module whose framing does not decode is
// refused, not loaded without the section.
TEST(PluginLimits, ACustomSectionThatDoesNotDecodeFailsTheModule) {
  const Bytes preamble{0, 'a', 's', 'm', 1, 0, 0, 0};
  const Bytes one_type{1, 4, 1, 0x60, 0, 0};  // a type section: one () -> ()
  struct Case {
    const char* what;
    Bytes sections;
    std::string error;  // empty: the module loads
  };
  const Case cases[] = {
      {"a well-formed custom section", {0, 5, 4, 'n', 'o', 't', 'e'}, ""},
      {"a custom section with an empty name and content", {0, 3, 0, 0xff, 0xfe}, ""},
      {"a name that is not UTF-8", {0, 3, 2, 0xc3, 0x28}, "custom section: the name is not valid UTF-8"},
      {"an encoded surrogate in the name", {0, 4, 3, 0xed, 0xa0, 0x80}, "custom section: the name is not valid UTF-8"},
      {"no size", {0}, "custom section: the size is malformed or runs past the end"},
      {"a size past the end", {0, 9, 1, 'a'}, "custom section: the size is malformed or runs past the end"},
      {"a size field over five bytes", {0, 0x82, 0x80, 0x80, 0x80, 0x80, 0, 1, 'a'},
       "custom section: the size is malformed or runs past the end"},
      {"a size above 32 bits", {0, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 'a'},
       "custom section: the size is malformed or runs past the end"},
      {"a name longer than the section", {0, 2, 5, 'a', 1, 4, 1, 0x60, 0, 0},
       "custom section: the name runs past the section"},
      {"a section without a name", {0, 0, 1, 4, 1, 0x60, 0, 0}, "custom section: the name runs past the section"},
  };
  for (const Case& c : cases) {
    for (bool after_a_section : {false, true}) {
      Bytes wasm = preamble;
      if (after_a_section) wasm.insert(wasm.end(), one_type.begin(), one_type.end());
      wasm.insert(wasm.end(), c.sections.begin(), c.sections.end());
      auto module = compile_module(wasm);
      if (c.error.empty()) {
        EXPECT_TRUE(module) << c.what << ": " << module.error();
      } else {
        ASSERT_FALSE(module) << c.what;
        EXPECT_EQ(module.error(), "failed to load module: " + c.error) << c.what;
      }
    }
  }
}

TEST(PluginStores, ParallelStoresShareOneCompiledModule) {
  auto module = compile_module(test_module("guest.wasm"));
  ASSERT_TRUE(module) << module.error();
  std::vector<std::string> answers(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < answers.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < 5; ++run) {
        auto plugin = instantiate_plugin(**module, WasiContext(), InstanceOptions{"test", {}});
        if (!plugin) {
          answers[t] = plugin.error().text();
          return;
        }
        Bytes input(100 + t, static_cast<std::uint8_t>('a' + t));
        answers[t] = text(call_plugin_bytes(**plugin, "echo", input));
        if (!call_plugin_bytes(**plugin, "count", count_input(20000))) answers[t] = "count failed";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < answers.size(); ++t) EXPECT_EQ(answers[t], std::string(100 + t, static_cast<char>('a' + t)));
}
