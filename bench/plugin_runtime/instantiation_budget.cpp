// What making an instance costs the host beside what it costs the budget:
// for modules that each declare one kind of thing at its bound, the host
// time and heap one instantiation takes and the units it is charged, and
// the host time per unit beside that of a whole budget of plain
// instructions (an endless loop of the test guest). A kind whose time per
// unit is well above the plain loop's is charged too little.
//
//   build/bin/plugin_instantiation_budget_bench

#include "plugin/call.hpp"
#include "plugin/module_shape.hpp"
#include "plugin/runtime.hpp"

#include "shaped_module.hpp"
#include "widest_module.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::plugin;
using corvane::testkit::ModuleShape;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

std::shared_ptr<const CompiledModule> compiled(std::span<const std::uint8_t> wasm) {
  auto module = compile_module(wasm);
  if (!module) stop(module.error().text());
  return *module;
}

std::size_t heap_in_use() {
  struct mallinfo2 now = ::mallinfo2();
  return now.uordblks + now.hblkhd;
}

struct Kind {
  const char* what;
  ModuleShape shape;
};

}  // namespace

int main() {
  std::ifstream guest(CORVANE_BENCH_GUEST, std::ios::binary);
  Bytes plain_wasm(std::istreambuf_iterator<char>(guest), {});
  auto plain = compiled(plain_wasm);
  auto spinner = instantiate_plugin(*plain, WasiContext(), InstanceOptions{"bench", {}});
  if (!spinner) stop(spinner.error().text());
  auto spun = Clock::now();
  (void)call_plugin_export(**spinner, "spin");
  double plain_seconds = std::chrono::duration<double>(Clock::now() - spun).count();
  double plain_ns_per_unit = plain_seconds * 1e9 / static_cast<double>(plugin_fuel_budget);
  std::printf("a full budget (%lld units) of plain instructions: %.2f s, %.1f ns a unit\n\n",
              static_cast<long long>(plugin_fuel_budget), plain_seconds, plain_ns_per_unit);

  const std::vector<Kind> kinds{
      {"nothing but the call convention", {}},
      {"types", {.extra_types = max_types - 3}},
      {"imports", {.imports = max_imports}},
      {"functions", {.extra_functions = max_functions - 2}},
      {"globals", {.globals = max_globals}},
      {"exports", {.extra_exports = max_exports - 3}},
      {"data segments", {.data_segments = max_data_segments - 1}},
      {"element segments", {.element_segments = max_element_segments}},
      {"table elements", {.table_elements = max_segment_elements}},
      {"memory pages", {.memory_pages = 4096}},
      {"10 MB of data", {.memory_pages = 160, .data_bytes = 10'000'000}},
      {"every bound at once", corvane::testkit::at_every_bound()},
  };
  std::printf("%-32s %12s %12s %12s %14s %10s\n", "module", "units", "host ms", "ns a unit", "x plain loop", "heap MiB");
  for (const Kind& kind : kinds) {
    auto module = compiled(corvane::testkit::shaped_module(kind.shape));
    constexpr int rounds = 5;
    double best = 1e9;
    std::size_t heap = 0;
    std::int64_t units = 0;
    for (int round = 0; round < rounds; ++round) {
      std::size_t before = heap_in_use();
      auto start = Clock::now();
      auto instance = instantiate_plugin(*module, WasiContext(), InstanceOptions{"bench", {}});
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!instance) stop(instance.error().text());
      heap = heap_in_use() - before;
      units = plugin_fuel_budget - (*instance)->fuel_left();
      best = std::min(best, seconds);
    }
    double ns_per_unit = best * 1e9 / static_cast<double>(std::max<std::int64_t>(units, 1));
    std::printf("%-32s %12lld %12.2f %12.1f %14.2f %10.1f\n", kind.what, static_cast<long long>(units), best * 1e3,
                ns_per_unit, ns_per_unit / plain_ns_per_unit, static_cast<double>(heap) / (1 << 20));
  }
  return 0;
}
