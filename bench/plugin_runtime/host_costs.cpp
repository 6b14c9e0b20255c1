// What one plugin use can make the host do through each host call: a fresh
// instance repeats one call until its whole budget is spent, and the bench
// prints the CPU time that took (the process's, and that of the children it
// started and collected), beside the CPU time a whole budget of plain
// instructions takes (an endless loop of the test guest), with the calls
// made and what the disk calls took. The plugin's standard output goes to
// /dev/null; files live in a temporary folder; the keychain is in memory;
// `xdg-open` is a stand-in on the search path that ends at once.
//
//   build/bin/plugin_host_costs_bench [substring of the calls to run]

#include "core/background_threads.hpp"
#include "core/keychain.hpp"
#include "plugin/call.hpp"
#include "plugin/host_services.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

#include "disk_use.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::plugin;
using Clock = std::chrono::steady_clock;
using testkit::disk_use;
using testkit::DiskUse;
namespace fs = std::filesystem;

namespace {

// Given as the round count in the cases, so that 4,294,967,295 rounds stand in for a loop without
// end and the budget is what normally stops the guest.
constexpr std::uint32_t endless = 0xffffffffu;
constexpr std::uint32_t KiB = 1024;

// Packs each value as four bytes, lowest byte first, and puts the tail behind them unchanged. For
// example, words({16, endless}) gives 10 00 00 00 ff ff ff ff in hex. The layout is what the
// guest's exports receive as input, so the order of the values matters.
Bytes words(std::initializer_list<std::uint32_t> values, std::string_view tail = {}) {
  Bytes out;
  for (std::uint32_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::string text(const ErrorOr<Bytes>& out) { return out ? std::string(as_text(*out)) : out.error().text(); }

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

std::shared_ptr<const CompiledModule> compiled(const fs::path& path) {
  auto wasm = read_file(path);
  if (!wasm) stop(path.string() + ": " + wasm.error().message());
  auto module = compile_module(*wasm);
  if (!module) stop(module.error().text());
  return *module;
}

// Adds user and system time of the whole process, all its threads included. RUSAGE_CHILDREN counts
// a child only once it has ended and been waited for, so a reading taken while an opener still
// runs would miss that child's time.
double cpu_seconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}


struct Guests {
  std::shared_ptr<const CompiledModule> wasi, host, bounds;
};

// Calls an export that answers with a decimal number as text. The call runs on the instance that
// is about to be measured, since a descriptor opened in one instance would mean nothing in
// another.
std::uint32_t number_of(PluginInstance& plugin, const char* export_name, const std::string& input) {
  auto out = call_plugin_bytes(plugin, export_name, as_bytes(input));
  if (!out) stop(out.error().text());
  return static_cast<std::uint32_t>(std::stoul(std::string(as_text(*out))));
}

// One row: the guest, its export and the input it is given, which may first
// call other exports (to open a file, to seal bytes) on the fresh instance.
struct Case {
  const char* what;
  // A pointer to a member, so the table can be built without a Guests object; main picks the
  // module with guests.*c.guest.
  std::shared_ptr<const CompiledModule> Guests::*guest;
  const char* export_name;
  // Runs on the fresh instance before its budget is refilled and before the clocks are read, so
  // this preparation is in none of the row's figures.
  std::function<Bytes(PluginInstance&)> input;
};

// The numeric values are sent to the guest as the first input word, so changing the order here
// changes which call a row makes.
enum Op : std::uint32_t { op_write, op_pwrite, op_read, op_pread };
enum HostOp : std::uint32_t {
  host_now, host_random, host_encrypt, host_decrypt, host_secret_get, host_secret_set, host_key_public, host_key_sign,
  host_key_delete, host_http, host_http_binary, host_sleep, host_start, host_start_wait,
};

// Input of host_rounds: the operation, the round count, then the bytes handed over as the
// argument. With no argument the input is just eight bytes.
Bytes rounds_of(HostOp op, std::string_view argument = {}) { return words({op, endless}, argument); }

// Gets the input for the decrypt rows by sealing on the same instance that will open it. The
// sealed text may hold zero bytes, which the string keeps because its length is carried along.
std::string sealed_bytes(PluginInstance& plugin, std::size_t size) {
  auto sealed = call_plugin_bytes(plugin, "encrypt", Bytes(size, 's'));
  if (!sealed) stop(sealed.error().text());
  return std::string(as_text(*sealed));
}

// The input functions are called after this function has returned. They therefore capture the
// local helpers by copy; a capture by reference would dangle.
std::vector<Case> cases() {
  // Keeps only the pointer to the name, which is enough because the callers pass string literals.
  auto file = [](const char* name) {
    return [name](PluginInstance& p) { return number_of(p, "open_data_file", std::string("/data/") + name); };
  };
  auto full = file("full");
  auto written = file("written");
  auto folder = [](PluginInstance& p) { return number_of(p, "open_folder", "/data/folder"); };
  auto plain = [](Bytes input) { return [input](PluginInstance&) { return input; }; };
  // In the first fd_write row, 1 is the descriptor of standard output and 16 buffers of 64 KiB
  // make 1 MiB a call. The random_bytes arguments are four-byte sizes, lowest byte first: 00 10 00
  // 00 is 4096. Their length is given explicitly because a zero byte would otherwise end the
  // string early.
  return {
      {"random_get, 64 KiB", &Guests::wasi, "random_rounds", plain(words({64 * KiB, endless}))},
      {"random_get, 16 B", &Guests::wasi, "random_rounds", plain(words({16, endless}))},
      {"fd_write to stdout, 16 x 64 KiB", &Guests::wasi, "vectors", plain(words({op_write, 1, 16, 64 * KiB, endless}))},
      {"fd_write to stdout, 1 B", &Guests::wasi, "vectors", plain(words({op_write, 1, 1, 1, endless}))},
      {"fd_write to stdout, 1024 empty iovecs", &Guests::wasi, "vectors", plain(words({op_write, 1, 1024, 0, endless}))},
      {"fd_pwrite to a file, 16 x 64 KiB", &Guests::wasi, "vectors",
       [=](PluginInstance& p) { return words({op_pwrite, written(p), 16, 64 * KiB, endless}); }},
      {"fd_read (after fd_seek), 16 x 64 KiB", &Guests::wasi, "vectors",
       [=](PluginInstance& p) { return words({op_read, full(p), 16, 64 * KiB, endless}); }},
      {"fd_pread, 16 x 64 KiB", &Guests::wasi, "vectors",
       [=](PluginInstance& p) { return words({op_pread, full(p), 16, 64 * KiB, endless}); }},
      {"fd_readdir to the last of 1000 entries", &Guests::wasi, "readdir_rounds",
       [=](PluginInstance& p) { return words({folder(p), 999, 0, 4096, endless}); }},
      {"fd_readdir from the start, 1-byte buffer", &Guests::wasi, "readdir_rounds",
       [=](PluginInstance& p) { return words({folder(p), 0, 0, 1, endless}); }},
      {"path_filestat_get, 4000-byte path", &Guests::wasi, "long_path", plain(words({4000, endless}))},
      {"fd_sync", &Guests::wasi, "sync_rounds", [=](PluginInstance& p) { return words({written(p), endless}); }},
      {"fd_pwrite 1 B every 4 KiB", &Guests::bounds, "sparse_rounds",
       [](PluginInstance& p) { return words({number_of(p, "open_path", "sparse"), 4096, endless, 0}); }},
      {"fd_allocate 1 B every 4 KiB", &Guests::bounds, "sparse_rounds",
       [](PluginInstance& p) { return words({number_of(p, "open_path", "reserved"), 4096, endless, 1}); }},
      {"path_create_directory", &Guests::bounds, "entry_rounds", plain(words({0, endless}))},
      {"path_open creating a file", &Guests::bounds, "entry_rounds", plain(words({1, endless}))},
      {"path_link", &Guests::bounds, "entry_rounds", plain(words({2, endless}))},
      {"now_ms", &Guests::host, "host_rounds", plain(rounds_of(host_now))},
      {"random_bytes, 4096", &Guests::host, "host_rounds", plain(rounds_of(host_random, std::string("\0\x10\0\0", 4)))},
      {"random_bytes, 16", &Guests::host, "host_rounds", plain(rounds_of(host_random, std::string("\x10\0\0\0", 4)))},
      {"encrypt, 16 B", &Guests::host, "host_rounds", plain(rounds_of(host_encrypt, std::string(16, 'e')))},
      {"encrypt, 64 KiB", &Guests::host, "host_rounds", plain(rounds_of(host_encrypt, std::string(64 * KiB, 'e')))},
      {"decrypt, 16 B", &Guests::host, "host_rounds",
       [](PluginInstance& p) { return rounds_of(host_decrypt, sealed_bytes(p, 16)); }},
      {"decrypt, 64 KiB", &Guests::host, "host_rounds",
       [](PluginInstance& p) { return rounds_of(host_decrypt, sealed_bytes(p, 64 * KiB)); }},
      {"secret_set", &Guests::host, "host_rounds", plain(rounds_of(host_secret_set, R"({"key":"k","value":"v"})"))},
      {"secret_get", &Guests::host, "host_rounds", plain(rounds_of(host_secret_get, "k"))},
      {"device_key_public", &Guests::host, "host_rounds", plain(rounds_of(host_key_public))},
      {"device_key_sign, 32 B", &Guests::host, "host_rounds", plain(rounds_of(host_key_sign, std::string(32, 'm')))},
      {"device_key_delete", &Guests::host, "host_rounds", plain(rounds_of(host_key_delete))},
      {"http_request, refused URL", &Guests::host, "host_rounds",
       plain(rounds_of(host_http, R"({"url":"http://127.0.0.1/","method":"GET"})"))},
      {"http_request_binary, broken framing", &Guests::host, "host_rounds", plain(rounds_of(host_http_binary, "abc"))},
      {"retry_sleep_ms(0)", &Guests::host, "host_rounds", plain(rounds_of(host_sleep, std::string(4, '\0')))},
      {"oauth_loopback_start", &Guests::host, "host_rounds", plain(rounds_of(host_start))},
      {"oauth_loopback_start + wait(0)", &Guests::host, "host_rounds",
       plain(rounds_of(host_start_wait, std::string(4, '\0')))},
      {"oauth_loopback_start + open_browser", &Guests::bounds, "browser_rounds",
       plain(words({endless, 1}, "https://api.test/authorize"))},
  };
}

// Goes both to the WASI context and to the instance. The only allowed host is the one the browser
// row's URL names, while the refused http_request row names another.
PermissionsSection all_permissions() {
  PermissionsSection permissions;
  permissions.filesystem = "read_write";
  permissions.crypto = permissions.network = permissions.oauth = true;
  permissions.allowed_hosts = {"api.test"};
  return permissions;
}

}  // namespace

int main(int argc, char** argv) {
  // Every string contains the empty string, so without an argument all rows run.
  std::string filter = argc > 1 ? argv[1] : "";
  Guests guests{compiled(CORVANE_BENCH_WASI_GUEST), compiled(CORVANE_BENCH_HOST_GUEST),
                compiled(CORVANE_BENCH_BOUNDS_GUEST)};
  auto plain_guest = compiled(CORVANE_BENCH_GUEST);

  // mkdtemp writes the chosen name over the six X's in place, so it needs a string it can modify.
  std::string pattern = (fs::temp_directory_path() / "corvane-host-costs-XXXXXX").string();
  fs::path work = ::mkdtemp(pattern.data());
  fs::path data = work / "plugin" / "data";
  fs::create_directories(data / "folder");
  // 1 MiB, exactly what one read of 16 x 64 KiB asks for.
  std::ofstream(data / "full", std::ios::binary) << std::string(1024 * KiB, 'f');
  // Each temporary stream creates an empty file and closes it at the end of the statement.
  for (int i = 0; i < 1000; ++i) std::ofstream(data / "folder" / ("entry-" + std::to_string(i)));
  fs::create_directories(work / "bin");
  std::ofstream(work / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  // The shell script can only be started with the execute permission, which a newly written file
  // lacks.
  fs::permissions(work / "bin" / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", ((work / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str(), 1);
  set_host_keychain(std::make_shared<MemoryKeychain>());
  BackgroundThreads threads;
  // The opener works through threads, which is also what the loop below watches to learn that the
  // openers have finished.
  set_browser_opener(desktop_browser_opener(threads));

  double plain_cpu = 0;
  {
    // A bare WASI context and no permissions are enough here. Instantiation comes before the first
    // clock reading, so plain_cpu covers the loop alone.
    auto spinner = instantiate_plugin(*plain_guest, WasiContext(), InstanceOptions{"bench", {}});
    if (!spinner) stop(spinner.error().text());
    double before = cpu_seconds();
    (void)call_plugin_export(**spinner, "spin");
    plain_cpu = cpu_seconds() - before;
    std::printf("a full budget (%lld units) of plain instructions: %.2f s of CPU\n\n",
                static_cast<long long>(plugin_fuel_budget), plain_cpu);
  }
  std::printf("%-42s %9s %8s %10s %s\n", "host call, until the budget is spent", "CPU s", "x plain", "wall s",
              "what it took");

  // Text still buffered here would be written to /dev/null once the descriptor is redirected.
  std::fflush(stdout);
  int saved_stdout = ::dup(STDOUT_FILENO);
  for (const Case& c : cases()) {
    if (!std::string(c.what).contains(filter)) continue;
    for (const char* folder : {"0", "1", "2"}) fs::create_directories(data / folder);
    std::ofstream(data / "target") << "t";
    // Built anew for each row, because the instance takes it over by move.
    auto wasi = build_plugin_wasi_context(work / "plugin", all_permissions(), std::nullopt);
    if (!wasi) stop(wasi.error().text());
    auto made = instantiate_plugin(*(guests.*c.guest), std::move(*wasi), InstanceOptions{"bench", all_permissions()});
    if (!made) stop(made.error().text());
    PluginInstance& plugin = **made;
    Bytes input = c.input(plugin);
    // Taken after the input is prepared, so a file created just by opening it is not counted as
    // the work of the measured calls.
    DiskUse disk_before = disk_use(data);
    // Instantiation and the preparing calls have already used some of the budget; refilling it
    // gives every row the same amount as the plain loop.
    plugin.state().fuel = plugin_fuel_budget;
    // Redirects the descriptor itself, so output that bypasses stdio is discarded too.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    double cpu_before = cpu_seconds();
    auto wall_before = Clock::now();
    // Running out of budget is the expected end and arrives as an error, so an error is not fatal
    // here as it is elsewhere.
    auto out = call_plugin_bytes(plugin, c.export_name, input);
    // The openers it started count once they are collected.
    while (!threads.running().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read only after the wait above, so the collected children are included.
    double cpu = cpu_seconds() - cpu_before;
    // Includes the wait for the openers, which is polled in steps of 10 ms, so rows that start
    // them can read slightly high.
    double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    ::dup2(saved_stdout, STDOUT_FILENO);
    DiskUse disk_after = disk_use(data);
    std::string took;
    if (disk_after.bytes != disk_before.bytes || disk_after.entries != disk_before.entries)
      took = std::to_string((disk_after.bytes - disk_before.bytes) / 1024) + " KiB on disk, " +
             std::to_string(disk_after.entries - disk_before.entries) + " entries";
    // A successful result means the guest stopped by itself, so the row does not show the cost of
    // a whole budget. The first 60 characters of its answer tell why.
    if (out) took += (took.empty() ? "" : "; ") + std::string("ended before the budget: ") + text(out).substr(0, 60);
    // The second figure is relative to the plain loop: 3 s of CPU against 1.5 s prints 2.00.
    std::printf("%-42s %9.3f %8.2f %10.3f %s\n", c.what, cpu, cpu / plain_cpu, wall, took.c_str());
    // The next row redirects the descriptor again, so this row has to be written out first.
    std::fflush(stdout);
    // Removes what the calls created so that each row starts from the same disk state; full and
    // folder stay, as later rows read them. Names that a row never created are passed over.
    for (const char* folder : {"0", "1", "2", "sparse", "reserved", "written"}) fs::remove_all(data / folder);
  }
  ::close(saved_stdout);
  // The opener is dropped while threads still exists, since it was built on it.
  set_browser_opener(nullptr);
  set_host_keychain(nullptr);
  // With an error code, a failed removal is ignored instead of throwing after all rows are
  // printed.
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
