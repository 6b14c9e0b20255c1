/*
 * Moves a call's input into a plugin's linear memory, runs the named export in the interpreter and
 * turns the word it returns into a span over that memory. call_plugin_gathered and
 * call_plugin_export_view look the export up by its exact signature, then share finish, which runs
 * it and hands the i64 to read_plugin_view. The Bytes variants wrap these two and copy the reply,
 * so their result outlives the next call on the instance. Addresses and lengths given by the
 * plugin are checked against its current memory size before the host uses them.
 */
#include "plugin/call.hpp"

#include "plugin/host_functions.hpp"

#include <cstring>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;
using wi::ValueType;

std::unexpected<Error> io_limit() { return fail_without_code(fmt::format("plugin I/O exceeds the {} MiB limit", 64)); }

bool in_bounds(const wi::Memory::Ptr& memory, std::uint64_t address, std::uint64_t length) {
  // The first test keeps the subtraction from wrapping. In a memory of 65536 bytes, address 65530
  // takes a length of 6 but not 7, and address 65536 takes only an empty range.
  std::uint64_t size = memory->ByteSize();
  return address <= size && length <= size - address;
}

// "failed to find function export `{}`" or the type mismatch, or the export.
ErrorOr<wi::Func::Ptr> typed_export(PluginInstance& plugin, std::string_view name, const wi::ValueTypes& params,
                                    const wi::ValueTypes& results) {
  auto function = plugin.function_export(name);
  if (!function) return fail_without_code(fmt::format("failed to find function export `{}`", name));
  if (auto mismatch = type_mismatch(function->type(), params, results)) return fail_without_code(*mismatch);
  return function;
}

// A fresh interpreter thread per top-level call: a trapped one keeps stale
// frames and would corrupt the next call.
ErrorOr<wi::Values> run(PluginInstance& plugin, const wi::Func::Ptr& function, const wi::Values& params) {
  wi::Thread thread(plugin.store());
  wi::Values results;
  wi::Trap::Ptr trap;
  if (wabt::Failed(function->Call(thread, params, results, &trap))) return fail(Error::from_text(trap_text(trap)));
  return results;
}

// The function must have passed typed_export with a single I64 result; reading element 0 as an i64
// relies on that.
ErrorOr<std::span<const std::uint8_t>> finish(PluginInstance& plugin, std::string_view name,
                                              const wi::Func::Ptr& function, const wi::Values& params) {
  auto results = run(plugin, function, params);
  if (!results) return fail_without_code(fmt::format("{} failed: {}", name, results.error()));
  return read_plugin_view(plugin, (*results)[0].Get<std::int64_t>());
}

ErrorOr<Bytes> copied(const ErrorOr<std::span<const std::uint8_t>>& view) {
  if (!view) return fail(view.error());
  return Bytes(view->begin(), view->end());
}

}  // namespace

ErrorOr<std::span<const std::uint8_t>> call_plugin_gathered(PluginInstance& plugin, std::string_view name,
                                                            std::initializer_list<std::span<const std::uint8_t>> input,
                                                            const GuestFill* tail) {
  auto memory = plugin.memory_export("memory");
  if (!memory) return fail_without_code("plugin does not export memory");
  // The tail counts towards the total, so one limit check and one alloc cover everything: parts of
  // 4 and 10 bytes with a tail of 100 give alloc(114), and the tail starts at address + 14.
  std::uint64_t total = tail ? tail->size : 0;
  for (auto part : input) total += part.size();
  std::uint32_t address = 0;
  auto length = static_cast<std::uint32_t>(total);
  if (total != 0) {
    if (total > max_plugin_io_bytes) return io_limit();
    auto alloc = typed_export(plugin, "alloc", {ValueType::I32}, {ValueType::I32});
    if (!alloc) return fail_without_code(fmt::format("plugin does not export alloc(len): {}", alloc.error()));
    auto allocated = run(plugin, *alloc, {wi::Value::Make(length)});
    if (!allocated) return fail_without_code(fmt::format("alloc failed: {}", allocated.error()));
    address = (*allocated)[0].Get<std::uint32_t>();
    // The size is read after alloc has run, so memory that alloc added counts. The data pointer
    // below is taken this late for the same reason: growing the memory can move its bytes.
    if (!in_bounds(memory, address, length)) return fail_without_code("failed to write to guest memory: out of bounds memory access");
    std::uint8_t* at = memory->UnsafeData() + address;
    for (auto part : input) {
      // An empty span may hold a null pointer, which memcpy does not permit even for zero bytes.
      if (part.empty()) continue;
      std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    if (tail && tail->size != 0) TRY(tail->fill(std::span<std::uint8_t>(at, tail->size)));
  }
  // Looked up only once the input is in place, so a failing alloc or fill is reported ahead of a
  // missing export.
  auto function = typed_export(plugin, name, {ValueType::I32, ValueType::I32}, {ValueType::I64});
  if (!function) return fail_without_code(fmt::format("plugin does not export {}(ptr, len): {}", name, function.error()));
  return finish(plugin, name, *function, {wi::Value::Make(address), wi::Value::Make(length)});
}

ErrorOr<std::span<const std::uint8_t>> call_plugin_export_view(PluginInstance& plugin, std::string_view name) {
  if (!plugin.memory_export("memory")) return fail_without_code("plugin does not export memory");
  auto function = typed_export(plugin, name, {}, {ValueType::I64});
  if (!function) return fail_without_code(fmt::format("plugin does not export {}(): {}", name, function.error()));
  return finish(plugin, name, *function, {});
}

ErrorOr<Bytes> call_plugin_bytes(PluginInstance& plugin, std::string_view name, std::span<const std::uint8_t> input) {
  return copied(call_plugin_gathered(plugin, name, {input}));
}

ErrorOr<Bytes> call_plugin_export(PluginInstance& plugin, std::string_view name) {
  return copied(call_plugin_export_view(plugin, name));
}

ErrorOr<std::span<const std::uint8_t>> read_plugin_view(PluginInstance& plugin, std::int64_t word) {
  auto memory = plugin.memory_export("memory");
  if (!memory) return fail_without_code("plugin does not export memory");
  // Unsigned, so that shifting an address with its top bit set brings in no sign bits. The word
  // 0x0000001000000005 names 5 bytes at address 16.
  auto packed = static_cast<std::uint64_t>(word);
  std::uint64_t length = packed & 0xffffffffu;
  std::uint64_t address = packed >> 32;
  if (length > max_plugin_io_bytes) return io_limit();
  if (!in_bounds(memory, address, length)) return fail_without_code("failed to read guest memory: out of bounds memory access");
  return std::span<const std::uint8_t>(memory->UnsafeData() + address, length);
}

}  // namespace corvane::plugin
