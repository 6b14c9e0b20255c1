#pragma once
// Instances of one plugin kept for the calls of one run (a backup, a
// restore, a listing), so that a run pays for instantiation once per worker
// rather than once per call. Every call still checks the installed files
// first (their identity, see loaded_plugins.hpp): an instance is reused only
// when it was made from the very files found now, so a plugin changed on disk
// meanwhile is verified anew, or refused, before it runs again.
//
// Between uses an instance is put back to the state it was made in (memory,
// globals, tables, descriptors; instance_reset.cpp), so no call sees what an
// earlier one left in the guest, and guests that never free what the host
// asks them to allocate do not grow from call to call. Only an instance
// whose memory held at most `kept_instance_bytes` when it was made is kept:
// it keeps a copy of that memory to be put back from, and what its calls
// grew stays reserved for the next up to the same size, so a kept instance
// holds at most twice that besides its copy of the module, and the pool
// holds at most kept_instances of them. An instance whose call failed, or
// that cannot be put back, is dropped. Each use gets a whole budget less the instance's
// instantiation fuel, which putting it back costs as much as making it.

#include "core/error.hpp"
#include "plugin/host.hpp"
#include "plugin/instance.hpp"
#include "plugin/loaded_plugins.hpp"
#include "plugin/prepare.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

// A chunk upload with the guest's own copies fits, and so does a chunk's
// download by a guest that reads it into a buffer of its size (the reference
// target does); a call that grew more hands it back, or every kept instance
// of a restore would hold that much, and the next call faults its pages in
// anew.
inline constexpr std::uint64_t kept_instance_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t kept_instances = 8;

class PluginInstancePool {
 public:
  PluginInstancePool(PluginHost& host, std::string name) : host_(host), name_(std::move(name)) {}
  PluginInstancePool(const PluginInstancePool&) = delete;
  PluginInstancePool& operator=(const PluginInstancePool&) = delete;

  // Loads the plugin as installed now (`check` may refuse it by its
  // manifest first) and runs `use` on a kept instance or a fresh one. The
  // errors of load_installed_plugin, the WASI set-up, instantiation and
  // `use`, unchanged. May be called from several threads at once.
  ErrorOr<void> run(const ManifestCheck& check, const std::function<ErrorOr<void>(PluginInstance&)>& use);

  const std::string& plugin_name() const { return name_; }

  // Instances made so far; for tests of the reuse rule.
  std::uint64_t instantiations() const;

 private:
  ErrorOr<std::unique_ptr<PluginInstance>> take(const std::shared_ptr<const LoadedPlugin>& loaded);
  void give_back(const std::shared_ptr<const LoadedPlugin>& loaded, std::unique_ptr<PluginInstance> instance);

  PluginHost& host_;
  std::string name_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LoadedPlugin> kept_from_;  // what the kept instances were made from
  std::vector<std::unique_ptr<PluginInstance>> kept_;
  std::uint64_t instantiations_ = 0;
};

}  // namespace corvane::plugin
