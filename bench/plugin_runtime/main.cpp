// Measures the plugin runtime on the test plugin: a tight loop (its fuel is
// the executed instruction count, within a few percent) in instructions per
// second, one plugin use (store, instantiation, one call) in milliseconds, and
// the host's cost of one small call on a live instance (a loop of one
// iteration, so nearly all of it is the crossing and the byte copies), as a
// backup target pays it for every lookup and store.

#include "plugin/call.hpp"
#include "plugin/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

using namespace corvane::plugin;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Bytes count_input(std::uint32_t iterations) {
  Bytes input(4);
  std::memcpy(input.data(), &iterations, 4);
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : CORVANE_BENCH_GUEST;
  std::ifstream in(path, std::ios::binary);
  Bytes wasm(std::istreambuf_iterator<char>(in), {});
  auto compile_start = Clock::now();
  auto module = compile_module(wasm);
  if (!module) {
    std::fprintf(stderr, "%s: %s\n", path, module.error().text().c_str());
    return 1;
  }
  std::printf("rewrite + compile: %.2f ms (%zu bytes)\n", seconds_since(compile_start) * 1e3, wasm.size());

  double best_rate = 0;
  for (int run = 0; run < 5; ++run) {
    auto plugin = instantiate_plugin(**module, WasiContext(), InstanceOptions{"bench", {}});
    if (!plugin) return std::fprintf(stderr, "%s\n", plugin.error().text().c_str()), 1;
    std::int64_t before = (*plugin)->fuel_left();
    auto start = Clock::now();
    auto done = call_plugin_bytes(**plugin, "count", count_input(5'000'000));
    double elapsed = seconds_since(start);
    if (!done) return std::fprintf(stderr, "%s\n", done.error().text().c_str()), 1;
    best_rate = std::max(best_rate, static_cast<double>(before - (*plugin)->fuel_left()) / elapsed);
  }
  std::printf("tight loop: %.1f M instructions/s (best of 5)\n", best_rate / 1e6);

  std::vector<double> uses;
  for (int run = 0; run < 50; ++run) {
    auto start = Clock::now();
    auto plugin = instantiate_plugin(**module, WasiContext(), InstanceOptions{"bench", {}});
    if (!plugin) return 1;
    auto answer = call_plugin_export(**plugin, "hello");
    if (!answer) return 1;
    uses.push_back(seconds_since(start) * 1e3);
  }
  std::sort(uses.begin(), uses.end());
  std::printf("one plugin use (instantiate + call): median %.3f ms, max %.3f ms over %zu runs\n", uses[uses.size() / 2],
              uses.back(), uses.size());

  auto plugin = instantiate_plugin(**module, WasiContext(), InstanceOptions{"bench", {}});
  if (!plugin) return std::fprintf(stderr, "%s\n", plugin.error().text().c_str()), 1;
  std::vector<double> per_call;
  constexpr int calls = 20000;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (auto done = call_plugin_bytes(**plugin, "count", count_input(1)); !done)
        return std::fprintf(stderr, "%s\n", done.error().text().c_str()), 1;
    per_call.push_back(seconds_since(start) / calls * 1e6);
  }
  std::sort(per_call.begin(), per_call.end());
  std::printf("small call on a live instance: median %.2f us per call (%d calls, 5 runs)\n", per_call[2], calls);
  return 0;
}
