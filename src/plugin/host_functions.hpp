#pragma once
// Host functions that plugins import, and what they may do with the calling
// plugin. A group of functions is linked only when its permission is
// granted; a module that imports anything else fails to instantiate.
//
// A feature adds its functions from its own file:
//   static const HostFunctionRegistration registration{HostPermission::Crypto, {
//       {"encrypt", {{I32, I32}, {I64}}, encrypt_body},
//   }};

#include "core/error.hpp"
#include "plugin/files.hpp"
#include "plugin/manifest.hpp"

#include "wabt/interp/interp.h"

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

class PluginInstance;

inline constexpr std::uint64_t max_plugin_io_bytes = 67'108'864;  // 64 MiB

// What host calls cost the calling plugin's execution budget. The guest's
// own instructions are metered; without these a loop of cheap instructions
// around host calls would hold the caller's thread for as long as it liked.
// A call pays a base and one unit per byte it moves across the boundary.
// Sleeping costs nothing: it is bounded by the use's own sleep limit
// (`PluginStoreState::sleep_left`).
inline constexpr std::int64_t host_call_base_fuel = 1'000;

// The calling plugin, during one host function call.
class HostCall {
 public:
  HostCall(PluginInstance& plugin, wabt::interp::Thread& thread) : plugin_(plugin), thread_(thread) {}

  PluginInstance& plugin() { return plugin_; }
  wabt::interp::Thread& thread() { return thread_; }

  // Takes the units from the plugin's budget; once it is overdrawn the call
  // fails with the out-of-fuel text, before doing the work paid for.
  ErrorOr<void> charge(std::uint64_t units);

  // A copy of guest memory; errors as the call convention words them.
  ErrorOr<Bytes> copy_from_guest(std::uint32_t address, std::uint32_t length);
  // Places the bytes in a fresh guest region from the guest's `alloc` and
  // answers the packed result word (0 for no bytes).
  ErrorOr<std::int64_t> write_into_guest(std::span<const std::uint8_t> bytes);

  // A trap of the guest's own code met while calling back into it; it is
  // handed on unchanged, or the interpreter thread is left corrupted.
  wabt::interp::Trap::Ptr& nested_trap() { return nested_; }

 private:
  PluginInstance& plugin_;
  wabt::interp::Thread& thread_;
  wabt::interp::Trap::Ptr nested_;
};

// An error makes the import call trap with that text.
using HostFunctionBody =
    std::function<ErrorOr<void>(HostCall&, const wabt::interp::Values& params, wabt::interp::Values& results)>;

struct HostFunction {
  std::string name;
  wabt::interp::FuncType type;
  HostFunctionBody body;
};

enum class HostPermission { Crypto, Network, OAuth };

inline constexpr std::string_view host_import_module = "corvane";

struct HostFunctionRegistration {
  HostFunctionRegistration(HostPermission permission, std::initializer_list<HostFunction> functions);
};

// The registered functions of module "corvane" that these permissions allow.
std::vector<const HostFunction*> permitted_host_functions(const PermissionsSection& permissions);

// Wraps a function's body as an interpreter callback bound to the plugin. The
// callback makes room for the function's results itself: the interpreter
// does when the guest calls it, but not when the host calls it as an export.
wabt::interp::HostFunc::Callback bind_host_function(PluginInstance& plugin, const HostFunction& function);

}  // namespace corvane::plugin
