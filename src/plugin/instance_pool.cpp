/*
 * Lends plugin instances to callers and takes them back for reuse. The mutex guards the kept
 * instances, the record they were made from and the counter, but it is not held while a guest is
 * instantiated, used or reset, so runs on several threads can overlap.
 */
#include "plugin/instance_pool.hpp"

#include "plugin/prepare.hpp"
#include "plugin/runtime.hpp"
#include "plugin/trusted_key.hpp"
#include "plugin/wasi.hpp"

namespace corvane::plugin {

ErrorOr<void> PluginInstancePool::run(const ManifestCheck& check,
                                      const std::function<ErrorOr<void>(PluginInstance&)>& use) {
  auto loaded = TRY(load_installed_plugin(host_, name_, trusted_plugin_public_key(), check));
  auto instance = TRY(take(loaded));
  TRY(use(*instance));
  give_back(loaded, std::move(instance));
  return {};
}

std::uint64_t PluginInstancePool::instantiations() const {
  std::lock_guard lock(mutex_);
  return instantiations_;
}

ErrorOr<std::unique_ptr<PluginInstance>> PluginInstancePool::take(const std::shared_ptr<const LoadedPlugin>& loaded) {
  {
    std::lock_guard lock(mutex_);
    // Compares pointers, not contents: a plugin that was loaded anew is another object, and the
    // instances of the old one are dropped.
    if (kept_from_ != loaded) {
      kept_.clear();
      kept_from_ = loaded;
    }
    if (!kept_.empty()) {
      auto instance = std::move(kept_.back());
      kept_.pop_back();
      return instance;
    }
    ++instantiations_;
  }
  const PermissionsSection& permissions = loaded->manifest.permissions;
  WasiContext wasi = TRY(build_plugin_wasi_context(host_.plugins_folder / name_, permissions, std::nullopt));
  auto instance = TRY(instantiate_plugin(*loaded->module, std::move(wasi),
                                         InstanceOptions{.plugin_name = name_, .permissions = permissions}));
  // Must precede the first use. If nothing is captured, the reset in give_back fails and the
  // instance serves only once.
  instance->capture_fresh_state(kept_instance_bytes);
  return instance;
}

void PluginInstancePool::give_back(const std::shared_ptr<const LoadedPlugin>& loaded,
                                   std::unique_ptr<PluginInstance> instance) {
  if (!instance->restore_fresh_state(kept_instance_bytes)) return;
  std::lock_guard lock(mutex_);
  // Another thread may have switched to a newer load during this use, so the origin is compared
  // again under the lock.
  if (kept_from_ == loaded && kept_.size() < kept_instances) kept_.push_back(std::move(instance));
}

}  // namespace corvane::plugin
