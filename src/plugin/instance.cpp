/*
 * Finds the exports of an instantiated plugin by name and kind, and puts type mismatches and traps
 * into words. Both typed lookups go through export_ref and answer an empty pointer when it finds
 * nothing, so callers have to test the pointer before using it.
 */
#include "plugin/instance.hpp"

#include "plugin/rewrite.hpp"

namespace corvane::plugin {

namespace wi = wabt::interp;

PluginInstance::PluginInstance(PluginStoreState state) : store_(plugin_wasm_features()), state_(std::move(state)) {}

wi::Ref PluginInstance::export_ref(std::string_view name, wi::ExternKind kind) {
  if (!instance_) return wi::Ref::Null;
  const auto& exports = module_->export_types();
  // The module's export types and the instance's exports are in the same order, so an index found
  // in one serves for the other.
  for (std::size_t i = 0; i < exports.size(); ++i)
    if (exports[i].name == name && exports[i].type->kind == kind) return instance_->exports()[i];
  return wi::Ref::Null;
}

wi::Func::Ptr PluginInstance::function_export(std::string_view name) {
  wi::Ref ref = export_ref(name, wi::ExternKind::Func);
  if (ref == wi::Ref::Null) return {};
  // UnsafeGet does not report a wrong type; the kind compared in export_ref is what makes this
  // cast valid.
  return store_.UnsafeGet<wi::Func>(ref);
}

wi::Memory::Ptr PluginInstance::memory_export(std::string_view name) {
  wi::Ref ref = export_ref(name, wi::ExternKind::Memory);
  if (ref == wi::Ref::Null) return {};
  return store_.UnsafeGet<wi::Memory>(ref);
}

std::optional<std::string> type_mismatch(const wi::FuncType& actual, const wi::ValueTypes& params,
                                         const wi::ValueTypes& results) {
  if (actual.params != params) return "type mismatch with parameters";
  if (actual.results != results) return "type mismatch with results";
  return std::nullopt;
}

std::string trap_text(const wi::Trap::Ptr& trap) { return trap ? trap->message() : std::string("unknown trap"); }

}  // namespace corvane::plugin
