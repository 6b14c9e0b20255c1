/*
 * Keeps the table of functions a plugin may import and runs calls to them against the plugin's
 * fuel budget. Static registrations fill the table, permitted_host_functions selects from it by
 * permission, and bind_host_function turns an entry into an interpreter callback. That callback
 * creates a HostCall, pays the base cost, runs the body and turns an error into a trap. Bodies
 * move bytes through the HostCall, which charges by length and checks bounds.
 */
#include "plugin/host_functions.hpp"

#include "plugin/instance.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;

struct Registered {
  HostPermission permission;
  HostFunction function;
};

// Filled by static registrations before main; only read afterwards.
std::vector<Registered>& registry() {
  // Built on first use, since registrations in other source files may run before this file's own
  // statics.
  static std::vector<Registered> functions;
  return functions;
}

bool granted(HostPermission permission, const PermissionsSection& permissions) {
  switch (permission) {
    case HostPermission::Crypto: return permissions.crypto;
    case HostPermission::Network: return permissions.network;
    case HostPermission::OAuth: return permissions.oauth;
  }
  return false;
}

}  // namespace

HostFunctionRegistration::HostFunctionRegistration(HostPermission permission,
                                                   std::initializer_list<HostFunction> functions) {
  for (const HostFunction& function : functions) registry().push_back(Registered{permission, function});
}

// The pointers lead into the registry's vector, so a registration added later could leave them
// dangling.
std::vector<const HostFunction*> permitted_host_functions(const PermissionsSection& permissions) {
  std::vector<const HostFunction*> out;
  for (const Registered& entry : registry())
    if (granted(entry.permission, permissions)) out.push_back(&entry.function);
  return out;
}

ErrorOr<void> HostCall::charge(std::uint64_t units) {
  std::int64_t& fuel = plugin_.state().fuel;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  // Capped so that the cast cannot turn negative and add fuel. With 1500 units left, the base of
  // 1000 leaves 500; a 600-byte copy then ends at -100 and fails.
  fuel -= static_cast<std::int64_t>(std::min(units, most));
  if (fuel < 0) return fail_without_code(std::string(fuel_exhausted_text));
  return {};
}

ErrorOr<Bytes> HostCall::copy_from_guest(std::uint32_t address, std::uint32_t length) {
  if (length > max_plugin_io_bytes) return fail_without_code(fmt::format("plugin I/O exceeds the {} MiB limit", 64));
  TRY(charge(length));
  auto memory = plugin_.memory_export("memory");
  if (!memory) return fail_without_code("plugin does not export memory");
  std::uint64_t size = memory->ByteSize();
  // The first test keeps the subtraction from wrapping: with size 65536 and address 65530, a
  // length of 10 exceeds the 6 bytes left.
  if (address > size || length > size - address) return fail_without_code("failed to read guest memory: out of bounds memory access");
  const std::uint8_t* start = memory->UnsafeData() + address;
  return Bytes(start, start + length);
}

ErrorOr<std::int64_t> HostCall::write_into_guest(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  if (bytes.size() > max_plugin_io_bytes) return fail_without_code(fmt::format("plugin I/O exceeds the {} MiB limit", 64));
  TRY(charge(bytes.size()));
  auto memory = plugin_.memory_export("memory");
  if (!memory) return fail_without_code("plugin does not export memory");
  auto alloc = plugin_.function_export("alloc");
  if (!alloc) return fail_without_code("plugin does not export alloc(len)");
  // Checked before the call because the result is read below as one i32.
  if (auto mismatch = type_mismatch(alloc->type(), {wi::ValueType::I32}, {wi::ValueType::I32})) return fail_without_code(*mismatch);
  wi::Values results;
  auto length = static_cast<std::uint32_t>(bytes.size());
  // Called on the thread the guest is running on; a trap stays the guest's.
  if (wabt::Failed(alloc->Call(thread_, {wi::Value::Make(length)}, results, &nested_))) return fail(Error::from_text(trap_text(nested_)));
  auto address = results[0].Get<std::uint32_t>();
  // Measured after alloc has run, since alloc may grow the memory and move its data.
  std::uint64_t size = memory->ByteSize();
  if (address > size || length > size - address) return fail_without_code("failed to write to guest memory: out of bounds memory access");
  std::memcpy(memory->UnsafeData() + address, bytes.data(), bytes.size());
  // Address in the high half, length in the low: address 0x10000 with 5 bytes gives
  // 0x0001000000000005.
  return static_cast<std::int64_t>((std::uint64_t{address} << 32) | length);
}

wi::HostFunc::Callback bind_host_function(PluginInstance& plugin, const HostFunction& function) {
  // Plugin and body are held by reference, so both must outlive the callback.
  return [&plugin, &body = function.body, result_count = function.type.results.size()](
             wi::Thread& thread, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* out_trap) -> wabt::Result {
    results.resize(result_count);
    HostCall call(plugin, thread);
    auto outcome = call.charge(host_call_base_fuel);
    if (outcome) outcome = body(call, params, results);
    if (outcome) return wabt::Result::Ok;
    *out_trap = call.nested_trap() ? call.nested_trap() : wi::Trap::New(thread.store(), outcome.error().text());
    return wabt::Result::Error;
  };
}

}  // namespace corvane::plugin
