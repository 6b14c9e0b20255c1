/*
 * Turns verified plugin bytes into a running instance in two stages. compile_module rewrites the
 * bytes and keeps the interpreter's description of the result, which ModuleCache::get hands out
 * again while the file's stamp and the digest still match. instantiate_plugin fills a
 * PluginStoreState and passes it to InstanceBuilder::build, which charges fuel, resolves each
 * import by name, instantiates and runs the start function. The upfront charge and the metering
 * import draw on the same fuel counter in that state, so the start function runs on what the
 * charge left.
 */
#include "plugin/runtime.hpp"

#include "base/errno_text.hpp"
#include "base/white_space.hpp"
#include "plugin/host_functions.hpp"
#include "plugin/module_shape.hpp"
#include "plugin/rewrite.hpp"

#include "wabt/binary-reader.h"

#include <sys/stat.h>

#include <functional>
#include <vector>

namespace corvane::plugin {

namespace fs = std::filesystem;
namespace wi = wabt::interp;

// Builds an instance; a friend of PluginInstance so the handles stay private.
class InstanceBuilder {
 public:
  static ErrorOr<std::unique_ptr<PluginInstance>> build(const CompiledModule& compiled, PluginStoreState state,
                                                        const PermissionsSection& permissions);
};

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and UTF-8 sequences pass
// through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::unexpected<Error> instantiate_failure(std::string_view reason) {
  return fail_without_code(fmt::format("failed to instantiate plugin: {}", reason));
}

// Why a memory.grow failed: the module's own maximum when it declares one
// below the host's cap (which the rewrite puts in as the maximum otherwise).
std::string memory_limit_text(const CompiledModule& compiled) {
  const auto& memories = compiled.description.memories;
  if (!memories.empty()) {
    const wabt::Limits& limits = memories.front().type.limits;
    // Strictly below the cap: a maximum of exactly 4096 pages gets the host's text. A page is 64
    // KiB, so a declared maximum of 16 pages reads "16 pages (1024 KiB)".
    if (limits.has_max && limits.max < max_memory_pages)
      return fmt::format("memory limit exceeded: the plugin's module declares its memory at most {} pages ({} KiB)",
                         limits.max, limits.max * 64);
  }
  return "memory limit exceeded: a plugin memory cannot grow beyond 256 MiB";
}

// Why a table.grow failed, for each table by its index. The rewrite caps
// every table (the interpreter keeps its elements on the host, outside the
// memory limit); a module's own lower maximum is named as its own. Imported
// tables are never linked, so they only keep the indices right.
std::vector<std::string> table_limit_texts(const CompiledModule& compiled) {
  const std::string host_cap =
      fmt::format("table limit exceeded: a plugin table cannot grow beyond {} elements", max_table_elements);
  std::vector<std::string> texts;
  for (const wi::ImportDesc& import : compiled.description.imports)
    if (import.type.type->kind == wi::ExternKind::Table) texts.push_back(host_cap);
  const auto& tables = compiled.description.tables;
  // Has to be computed before the loop below adds to `texts`, while its size still counts the
  // imported tables alone.
  const bool only_table = texts.empty() && tables.size() == 1;
  for (const wi::TableDesc& table : tables) {
    const wabt::Limits& limits = table.type.limits;
    // One text is pushed per table, so the size so far is this table's index: after one imported
    // table, the first defined one is "table 1".
    std::string which = only_table ? "its table" : fmt::format("table {}", texts.size());
    if (limits.has_max && limits.max < max_table_elements)
      texts.push_back(fmt::format("table limit exceeded: the plugin's module declares {} at most {} elements", which, limits.max));
    else
      texts.push_back(host_cap);
  }
  return texts;
}

// The closure outlives this call, so `text` must own whatever it reads; the callers below capture
// finished strings by value, not the compiled module.
wi::HostFunc::Ptr trap_with(wi::Store& store, wi::FuncType type, std::function<std::string(const wi::Values&)> text) {
  return wi::HostFunc::New(store, std::move(type),
                           [text = std::move(text)](wi::Thread& thread, const wi::Values& params, wi::Values&,
                                                    wi::Trap::Ptr* trap) -> wabt::Result {
                             *trap = wi::Trap::New(thread.store(), text(params));
                             return wabt::Result::Error;
                           });
}

wi::HostFunc::Ptr meter_function(PluginInstance& plugin, const CompiledModule& compiled, std::string_view name) {
  auto& store = plugin.store();
  if (name == meter_charge) {
    // Capturing the instance by reference works because build makes it on the heap and afterwards
    // moves only the pointer to it.
    return wi::HostFunc::New(store, wi::FuncType({wi::ValueType::I32}, {}),
                             [&plugin](wi::Thread& thread, const wi::Values& params, wi::Values&,
                                       wi::Trap::Ptr* trap) -> wabt::Result {
                               std::int64_t& fuel = plugin.state().fuel;
                               // Read as unsigned, so a charge of 2^31 or more cannot turn
                               // negative and add fuel. With 5 left, a charge of 5 reaches 0 and
                               // goes on, while 6 leaves -1 and traps. The counter stays negative,
                               // so later charges trap too.
                               fuel -= params[0].Get<std::uint32_t>();
                               if (fuel >= 0) return wabt::Result::Ok;
                               *trap = wi::Trap::New(thread.store(), std::string(fuel_exhausted_text));
                               return wabt::Result::Error;
                             });
  }
  if (name == meter_memory_exhausted)
    return trap_with(store, wi::FuncType({}, {}), [text = memory_limit_text(compiled)](const wi::Values&) { return text; });
  if (name == meter_table_exhausted)
    return trap_with(store, wi::FuncType({wi::ValueType::I32}, {}),
                     [texts = table_limit_texts(compiled)](const wi::Values& params) {
                       std::uint32_t table = params[0].Get<std::uint32_t>();
                       // The texts follow the module's table index, imported tables first; an
                       // index past the end gets a general text instead of reading outside the
                       // vector.
                       return table < texts.size() ? texts[table] : std::string("table limit exceeded");
                     });
  return {};
}

const HostFunction* find_function(const std::vector<HostFunction>& functions, std::string_view name) {
  for (const HostFunction& function : functions)
    if (function.name == name) return &function;
  return nullptr;
}

// The same search over a list of pointers. The result points at the function itself, not into the
// list, and is null when no name matches.
const HostFunction* find_function(const std::vector<const HostFunction*>& functions, std::string_view name) {
  for (const HostFunction* function : functions)
    if (function->name == name) return function;
  return nullptr;
}

}  // namespace

ErrorOr<std::unique_ptr<PluginInstance>> InstanceBuilder::build(const CompiledModule& compiled, PluginStoreState state,
                                                                 const PermissionsSection& permissions) {
  auto plugin = std::make_unique<PluginInstance>(std::move(state));
  // Paid before the store copies the module and makes its objects.
  plugin->instantiation_fuel_ = compiled.instantiation_fuel;
  plugin->state().fuel -= compiled.instantiation_fuel;
  // A budget that lands on exactly zero still passes; the next non-zero charge is what traps.
  if (plugin->state().fuel < 0) return instantiate_failure(fuel_exhausted_text);
  wi::Store& store = plugin->store();
  plugin->module_ = wi::Module::New(store, compiled.description);

  // The linker: the meter, WASI in full, and the permitted host functions.
  std::vector<const HostFunction*> permitted = permitted_host_functions(permissions);
  // Instantiate matches imports by position, so this must follow the order of import_types without
  // gaps.
  wi::RefVec imports;
  // A ref is a plain handle that does not keep its object from being collected; these pointers do
  // so until the instance refers to the functions itself.
  std::vector<wi::HostFunc::Ptr> keep_alive;
  for (const wi::ImportType& import : plugin->module_->import_types()) {
    // Stays null for an imported memory, table or global, for an unknown name and for a host
    // function the permissions leave out, so all of them end in the same refusal below.
    wi::HostFunc::Ptr function;
    if (import.type->kind == wi::ExternKind::Func) {
      if (import.module == meter_module) {
        function = meter_function(*plugin, compiled, import.name);
      } else {
        const HostFunction* host = nullptr;
        if (import.module == wasi_module) host = find_function(wasi_functions(), import.name);
        if (import.module == host_import_module) host = find_function(permitted, import.name);
        // Bound with the host's own signature, not the one the module declares; Instantiate
        // compares the two and fails on a mismatch.
        if (host) function = wi::HostFunc::New(store, host->type, bind_host_function(*plugin, *host));
      }
    }
    if (!function)
      return instantiate_failure(fmt::format("unknown import: `{}::{}` has not been defined", import.module, import.name));
    imports.push_back(function.ref());
    keep_alive.push_back(std::move(function));
  }

  wi::Trap::Ptr trap;
  plugin->instance_ = wi::Instance::Instantiate(store, plugin->module_.ref(), imports, &trap);
  if (!plugin->instance_) return instantiate_failure(trap_text(trap));

  if (compiled.start_function) {
    // funcs() lists imported functions before defined ones, as the module's function index does,
    // so the start index applies directly.
    auto start = store.UnsafeGet<wi::Func>(plugin->instance_->funcs()[*compiled.start_function]);
    wi::Thread thread(store);
    wi::Values results;
    if (wabt::Failed(start->Call(thread, {}, results, &trap))) return instantiate_failure(trap_text(trap));
  }
  return plugin;
}

std::string module_failure_text(const RewriteFailure& failure) {
  if (failure.kind == RewriteFailure::Kind::OverLimit)
    return fmt::format("failed to instantiate plugin: {}", failure.message);
  return fmt::format("failed to load module: {}", failure.message);
}

ErrorOr<std::shared_ptr<const CompiledModule>> compile_module(std::span<const std::uint8_t> wasm) {
  auto rewritten = rewrite_for_limits(wasm);
  if (!rewritten) return fail_without_code(module_failure_text(rewritten.error()));
  auto compiled = std::make_shared<CompiledModule>();
  compiled->description = std::move(rewritten->description);
  compiled->start_function = rewritten->start_function;
  // Worked out once here, after the description has been moved in, so every instance of this
  // module is charged the same amount.
  compiled->instantiation_fuel = instantiation_fuel(compiled->description);
  return std::shared_ptr<const CompiledModule>(std::move(compiled));
}

ErrorOr<std::shared_ptr<const CompiledModule>> ModuleCache::get(const fs::path& module_path,
                                                                std::span<const std::uint8_t> verified_bytes,
                                                                const std::string& verified_sha256) {
  // The file is only inspected here for its time and size; what gets compiled is the caller's
  // verified bytes.
  struct stat status;
  if (::stat(module_path.c_str(), &status) != 0)
    return fail_without_code(fmt::format("failed to inspect plugin module: {}", base::errno_text(errno)));
  ModuleFileStamp stamp{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(status.st_mtim.tv_nsec), static_cast<std::uint64_t>(status.st_size)};
  std::error_code ec;
  // Resolving symbolic links lets different paths to one file share an entry. If that fails, the
  // path as given is the key.
  fs::path key = fs::canonical(module_path, ec);
  if (ec) key = module_path;

  // Held across a compilation: two uses that need one run one after the other.
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp && it->second.sha256 == verified_sha256)
    return it->second.module;
  // A failure returns here before the map or the counter is touched. On success the path's older
  // entry is replaced, though callers that still hold its shared pointer keep that module alive.
  auto compiled = TRY(compile_module(verified_bytes));
  ++compilations_;
  entries_[key] = Entry{stamp, verified_sha256, compiled};
  return compiled;
}

std::uint64_t ModuleCache::compilations() const {
  std::lock_guard lock(mutex_);
  return compilations_;
}

ErrorOr<std::unique_ptr<PluginInstance>> instantiate_plugin(const CompiledModule& module, WasiContext wasi,
                                                            const InstanceOptions& options) {
  PluginStoreState state{.wasi = std::move(wasi), .plugin_name = options.plugin_name};
  // Has to happen before the state is moved into build. An entry " LocalHost " is stored as
  // "localhost".
  for (const std::string& host : options.permissions.allowed_hosts)
    state.allowed_hosts.push_back(lower_ascii(base::trim_white_space(host)));
  return InstanceBuilder::build(module, std::move(state), options.permissions);
}

}  // namespace corvane::plugin
