#pragma once
// From verified module bytes to a running instance: the rewrite for fuel and
// limits, the compiled-module cache, and instantiation with exactly the
// imports the plugin's permissions allow.

#include "core/error.hpp"
#include "plugin/files.hpp"
#include "plugin/instance.hpp"
#include "plugin/manifest.hpp"
#include "plugin/rewrite.hpp"

#include "wabt/interp/interp.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace corvane::plugin {

// A rewritten, validated module description; stores copy it.
struct CompiledModule {
  wabt::interp::ModuleDesc description;
  std::optional<std::uint32_t> start_function;
  std::int64_t instantiation_fuel = 0;  // what each instance made of it costs its use's budget
};

struct ModuleFileStamp {
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t size = 0;
  bool operator==(const ModuleFileStamp&) const = default;
};

// Modules by canonical path. An entry is reused only when the file's time
// and size are unchanged and the bytes just verified have the digest it was
// compiled from, so a module is never run from bytes other than the ones
// whose signature was checked.
class ModuleCache {
 public:
  // Error texts: "failed to inspect plugin module: {}", "failed to load
  // module: {}", "failed to instantiate plugin: {}" (a refused limit).
  ErrorOr<std::shared_ptr<const CompiledModule>> get(const std::filesystem::path& module_path,
                                                     std::span<const std::uint8_t> verified_bytes,
                                                     const std::string& verified_sha256);

  // How many times a module was compiled; for tests of the reuse rule.
  std::uint64_t compilations() const;

 private:
  struct Entry {
    ModuleFileStamp stamp;
    std::string sha256;
    std::shared_ptr<const CompiledModule> module;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
  std::uint64_t compilations_ = 0;
};

// Rewrites and compiles; the errors are ModuleCache::get's last two.
ErrorOr<std::shared_ptr<const CompiledModule>> compile_module(std::span<const std::uint8_t> wasm);

// A refusal of the rewrite as compile_module words it: "failed to load
// module: {}" for a module that is not a plugin's, "failed to instantiate
// plugin: {}" for one over a limit.
std::string module_failure_text(const RewriteFailure& failure);

struct InstanceOptions {
  std::string plugin_name;
  PermissionsSection permissions;
};

// Instantiates in a fresh store, charging its budget the module's
// instantiation fuel first, and runs the start function under the same
// budget. Unknown or unpermitted imports fail with "failed to instantiate
// plugin: unknown import: `{module}::{name}` has not been defined".
ErrorOr<std::unique_ptr<PluginInstance>> instantiate_plugin(const CompiledModule& module, WasiContext wasi,
                                                            const InstanceOptions& options);

}  // namespace corvane::plugin
