// What one plugin use can make the host do through preview 1 calls: for each
// call that moves bytes, a fresh instance repeats it until its whole budget
// is spent, and the bench prints the host time that took and the bytes the
// calls moved, beside the time the same budget takes as plain instructions
// (an endless loop of the test guest). Standard output of the plugin goes to
// /dev/null; files live in a temporary folder.
//
//   build/bin/plugin_wasi_budget_bench

#include "plugin/call.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::plugin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Works through a table of cases, each pairing a guest export with argument words that ask for
// more rounds than the fuel allows, so the budget is meant to end the run. A case gets its own
// instance, opens its descriptors there, has its fuel refilled, and only then is timed. The
// guest's counters are read from that same instance afterwards. These enumerators travel to the
// guest as the plain numbers 0 to 3, so their order is part of the arguments.
enum Op : std::uint32_t { op_write, op_pwrite, op_read, op_pread };
// The largest 32-bit round count, meant to outlast the fuel.
constexpr std::uint32_t endless = 0xffffffffu;
constexpr std::uint32_t KiB = 1024;

// Packs each value as four bytes, lowest first, whatever the host's byte order: 4000 becomes a0 0f
// 00 00.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

std::string text(const ErrorOr<Bytes>& out) { return out ? std::string(as_text(*out)) : out.error(); }

// Being noreturn, it lets callers dereference a result right after `if (!result) stop(...)`.
[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// The same permissions go to the WASI context and to the instance options. They ask for
// "read_write" because the cases both read and write files under "/data".
std::unique_ptr<PluginInstance> instance(const CompiledModule& module, const fs::path& plugin_folder) {
  PermissionsSection permissions;
  permissions.filesystem = "read_write";
  auto wasi = build_plugin_wasi_context(plugin_folder, permissions, std::nullopt);
  if (!wasi) stop(wasi.error());
  auto plugin = instantiate_plugin(module, std::move(*wasi), InstanceOptions{"bench", permissions});
  if (!plugin) stop(plugin.error());
  return std::move(*plugin);
}

// A guest count, read with a refilled budget.
std::uint64_t counter(PluginInstance& plugin, const char* name) {
  // The timed call has normally used up the fuel, so without a refill the guest could not run far
  // enough to answer.
  plugin.state().fuel = plugin_fuel_budget;
  return std::stoull(text(call_plugin_export(plugin, name)));
}

// The guest answers in decimal text, which is parsed here; a failed call ends the bench.
std::uint32_t number_of(PluginInstance& plugin, const char* export_name, const std::string& input) {
  auto out = call_plugin_bytes(plugin, export_name, as_bytes(input));
  if (!out) stop(out.error());
  return static_cast<std::uint32_t>(std::stoul(std::string(as_text(*out))));
}

// The arguments come from a function because the descriptors are known only after the case's own
// instance has opened the files.
struct Case {
  const char* what;
  const char* export_name;
  // The arguments, given the descriptors of "/data/full" (1 MiB), of
  // "/data/written" and of the folder "/data/folder" (1000 entries).
  std::function<Bytes(std::uint32_t full, std::uint32_t written, std::uint32_t folder)> input;
};

// The compiled test plugin at that path.
std::shared_ptr<const CompiledModule> compiled(const fs::path& path) {
  auto wasm = read_file(path);
  if (!wasm) stop(path.string() + ": " + wasm.error().message());
  auto module = compile_module(*wasm);
  if (!module) stop(module.error());
  return *module;
}

}  // namespace

int main() {
  auto module = compiled(CORVANE_BENCH_WASI_GUEST);
  auto plain = compiled(CORVANE_BENCH_GUEST);

  std::string pattern = (fs::temp_directory_path() / "corvane-wasi-bench-XXXXXX").string();
  fs::path work = ::mkdtemp(pattern.data());
  // The guest reaches this folder as "/data", since it is the `data` folder inside the plugin
  // folder given to the context.
  fs::path data = work / "plugin" / "data";
  fs::create_directories(data / "folder");
  // 1 MiB is exactly 16 x 64 KiB, so one full vectored read covers the whole file.
  std::ofstream(data / "full", std::ios::binary) << std::string(1024 * KiB, 'f');
  // Each temporary stream creates an empty file and closes it at the end of the statement.
  for (int i = 0; i < 1000; ++i) std::ofstream(data / "folder" / ("entry-" + std::to_string(i)));

  {
    auto spinner = instantiate_plugin(*plain, WasiContext(), InstanceOptions{"bench", {}});
    if (!spinner) stop(spinner.error());
    // The spin call is expected to end in an error when its fuel is gone, so its result is dropped
    // and only the time is kept.
    auto start = Clock::now();
    (void)call_plugin_export(**spinner, "spin");
    std::printf("a full budget (%lld units) of plain instructions: %.2f s\n\n",
                static_cast<long long>(plugin_fuel_budget),
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  // The words for "vectors" are the operation, the descriptor, the number of buffers, the bytes in
  // each and the rounds. So {op_write, 1, 16, 64 KiB, endless} moves up to 1 MiB per call.
  const std::vector<Case> cases = {
      {"random_get, 64 KiB", "random_rounds", [](auto, auto, auto) { return words({64 * KiB, endless}); }},
      {"random_get, 16 B", "random_rounds", [](auto, auto, auto) { return words({16, endless}); }},
      {"fd_write to stdout, 16 x 64 KiB", "vectors",
       [](auto, auto, auto) { return words({op_write, 1, 16, 64 * KiB, endless}); }},
      {"fd_write to stdout, 1 B", "vectors", [](auto, auto, auto) { return words({op_write, 1, 1, 1, endless}); }},
      {"fd_write to stdout, 1024 empty iovecs", "vectors",
       [](auto, auto, auto) { return words({op_write, 1, 1024, 0, endless}); }},
      {"fd_pwrite to a file, 16 x 64 KiB", "vectors",
       [](auto, auto written, auto) { return words({op_pwrite, written, 16, 64 * KiB, endless}); }},
      {"fd_read (after fd_seek), 16 x 64 KiB", "vectors",
       [](auto full, auto, auto) { return words({op_read, full, 16, 64 * KiB, endless}); }},
      {"fd_pread, 16 x 64 KiB", "vectors",
       [](auto full, auto, auto) { return words({op_pread, full, 16, 64 * KiB, endless}); }},
      {"fd_readdir to the last of 1000 entries", "readdir_rounds",
       [](auto, auto, auto folder) { return words({folder, 999, 0, 4096, endless}); }},
      {"path_filestat_get, 4000-byte path", "long_path", [](auto, auto, auto) { return words({4000, endless}); }},
      {"fd_sync", "sync_rounds", [](auto, auto written, auto) { return words({written, endless}); }},
  };

  // Text still in the stdio buffer has to reach the real output before descriptor 1 is pointed
  // elsewhere.
  std::fflush(stdout);
  // Keeps the real output open under another number, so each case can put it back after its run.
  int saved_stdout = ::dup(STDOUT_FILENO);
  for (const Case& c : cases) {
    auto plugin = instance(*module, work / "plugin");
    std::uint32_t full = number_of(*plugin, "open_data_file", "/data/full");
    std::uint32_t written = number_of(*plugin, "open_data_file", "/data/written");
    std::uint32_t folder = number_of(*plugin, "open_folder", "/data/folder");
    Bytes input = c.input(full, written, folder);
    // Opening the files burned some fuel; the refill gives every case the same full budget.
    plugin->state().fuel = plugin_fuel_budget;
    // Descriptor 1 is redirected only around the timed call, because the bench prints its own
    // results there. The extra descriptor can be closed after dup2, since descriptor 1 keeps the
    // device open.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    auto start = Clock::now();
    auto out = call_plugin_bytes(*plugin, c.export_name, input);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::dup2(saved_stdout, STDOUT_FILENO);
    std::uint64_t moved = counter(*plugin, "moved_bytes");
    std::uint64_t made = counter(*plugin, "calls");
    char line[256];
    // A successful result means the guest finished its rounds with fuel to spare, so the line is
    // marked as not showing a full budget.
    std::snprintf(line, sizeof line, "%-40s %9.3f s %12llu calls %14llu bytes (%.1f MiB)%s", c.what, seconds,
                  static_cast<unsigned long long>(made), static_cast<unsigned long long>(moved),
                  static_cast<double>(moved) / (1024.0 * 1024.0), out ? "  (ended before the budget)" : "");
    std::printf("%s\n", line);
    // Leaves nothing buffered when the next case redirects descriptor 1.
    std::fflush(stdout);
  }
  ::close(saved_stdout);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
