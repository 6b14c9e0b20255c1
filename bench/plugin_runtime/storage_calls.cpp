// The host's cost of one small storage call on the reference backup target,
// as a cloud backup pays it for every lookup: many `find_child` calls in a
// folder of a few hundred entries through the cloud store (the whole road),
// and the same road's parts timed one by one: reading the manifest and
// verifying the signed files, the compiled-module lookup, instantiation (with
// the start function), and the call on the live instance.
//
//   build/bin/plugin_storage_calls_bench [folder-target.zip] [calls] [entries]

#include "cloud_store/cloud_store.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/call.hpp"
#include "plugin/install.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/trusted_key.hpp"
#include "plugin/wasi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Installs the plugin zip into a fresh temp folder, fills one folder through the cloud store and
// times lookups in it. The same host, plugins folder and folder handle then serve the timings of
// the single parts, so the figures can be set against each other. The parts run in the order in
// which they feed one another: the manifest and verified files go to the module lookup, and the
// module it yields goes to instantiation.
constexpr std::string_view plugin_name = "folder-target";

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle samples: 200 samples yield index 100. It needs at least one sample.
double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The median of `runs` timings of `step`, in microseconds; exits on failure.
double time_step(int runs, const std::function<bool()>& step) {
  std::vector<double> samples;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    if (!step()) std::exit(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median_us(std::move(samples));
}

// Turns a result into the plain bool that `time_step` expects, and prints the error text on the
// way if there is one.
template <typename T>
bool report(const ErrorOr<T>& result) {
  if (!result) std::fprintf(stderr, "%s\n", result.error().text().c_str());
  return static_cast<bool>(result);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path zip = argc > 1 ? fs::path(argv[1]) : fs::path(CORVANE_BENCH_FOLDER_TARGET_ZIP);
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  int entries = argc > 3 ? std::atoi(argv[3]) : 256;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/corvane-storage-calls-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path work = pattern;
  plugin::PluginHost host(work / "plugins");
  fs::create_directories(host.plugins_folder);

  VerifiedZips verified;
  auto unpacked = verify_plugin_zip(zip, verified, trusted_plugin_public_key());
  if (!report(unpacked)) return 1;
  auto installed = plugin::install_plugin(host.plugins_folder, *unpacked, verified);
  // Runs before the install result is checked, so the unpacked copy goes away on both paths.
  cleanup_plugin_zip_temp(*unpacked, verified);
  if (!report(installed)) return 1;

  PluginCloudStore store(host, std::string(plugin_name), installed->permissions);
  auto root = store.root();
  if (!report(root)) return 1;
  auto folder = store.create_folder(*root, "chunks", {});
  if (!report(folder)) return 1;
  // The name is the low part in hex followed by the high part: entry 0 is "000", entry 255 is
  // "ff0", entry 256 is "001".
  for (int i = 0; i < entries; ++i)
    if (!report(store.create_folder(folder->handle, fmt::format("{:02x}", i % 256) + std::to_string(i / 256), {})))
      return 1;

  int next = 0;
  // Cycles through names that exist: the suffix stays "0", so with 300 entries index 299 becomes
  // 43 and asks for "2b0".
  auto name = [&] { return fmt::format("{:02x}", next++ % entries % 256) + "0"; };
  double whole = time_step(calls, [&] {
    auto found = store.find_child(folder->handle, name());
    // Exactly one hit is required, so a miss ends the bench instead of being timed as a quick
    // lookup.
    return report(found) && found->size() == 1;
  });
  std::printf("find_child in a folder of %d through the cloud store: median %.0f us per call (%d calls)\n", entries,
              whole, calls);

  fs::path plugin_folder = host.plugins_folder / plugin_name;
  constexpr int parts = 200;
  std::optional<plugin::PluginToml> manifest;
  std::optional<VerifiedPluginFiles> files;
  double verify = time_step(parts, [&] {
    auto read = plugin::read_plugin_manifest(plugin_folder);
    auto checked = verify_installed_plugin(plugin_folder, read ? read->package.entry : "", trusted_plugin_public_key());
    if (!report(read) || !report(checked)) return false;
    // The last run's manifest and files stay in the outer variables, because the next two steps
    // read them.
    manifest = std::move(*read);
    files = std::move(*checked);
    return true;
  });
  std::shared_ptr<const plugin::CompiledModule> module;
  double lookup = time_step(parts, [&] {
    auto cached = host.modules.get(plugin_folder / manifest->package.entry, files->main_wasm, files->main_wasm_sha256);
    if (!report(cached)) return false;
    module = *cached;
    return true;
  });
  double instantiate = time_step(parts, [&] {
    // The context is moved into the instance, so each run builds its own, and that cost is part of
    // the figure.
    auto wasi = plugin::build_plugin_wasi_context(plugin_folder, manifest->permissions, std::nullopt);
    if (!report(wasi)) return false;
    return report(plugin::instantiate_plugin(
        *module, std::move(*wasi), plugin::InstanceOptions{std::string(plugin_name), manifest->permissions}));
  });
  auto live = plugin::prepare_backup_target(host, plugin_name);
  if (!report(live)) return 1;
  double call = time_step(parts, [&] {
    // Building the JSON argument is inside the timed step, so it counts towards the call.
    std::string input = plugin::plugin_arg_to_string(nlohmann::json{{"parent", folder->handle}, {"name", name()}});
    return report(plugin::call_plugin_bytes(*live->instance, "find_child", plugin::as_bytes(input)));
  });
  // Interpreted instructions of one such call (the fuel it burns).
  std::int64_t fuel_before = live->instance->fuel_left();
  std::string probe = plugin::plugin_arg_to_string(nlohmann::json{{"parent", folder->handle}, {"name", name()}});
  if (!report(plugin::call_plugin_bytes(*live->instance, "find_child", plugin::as_bytes(probe)))) return 1;
  // Fuel only falls while the guest runs, so the difference around one call is what that call
  // burned.
  std::int64_t instructions = fuel_before - live->instance->fuel_left();
  std::printf("its parts, median of %d: manifest + signature %.0f us, module cache %.0f us, instantiate %.0f us, "
              "find_child on a live instance %.0f us (%lld instructions); the host's share of a call: %.0f us\n",
              parts, verify, lookup, instantiate, call, static_cast<long long>(instructions), whole - call);
  remove_dir_quietly(work);
  return 0;
}
