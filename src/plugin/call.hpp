#pragma once
// The plugin call convention: inputs are copied into memory from the
// guest's `alloc`, exports answer a packed word (address in the high 32
// bits, length in the low 32), and every input and output is at most 64 MiB.

#include "core/error.hpp"
#include "plugin/files.hpp"
#include "plugin/instance.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

namespace corvane::plugin {

// An export (ptr, len) -> i64. Empty input needs no `alloc` and passes (0, 0).
ErrorOr<Bytes> call_plugin_bytes(PluginInstance& plugin, std::string_view name, std::span<const std::uint8_t> input);

// An export () -> i64.
ErrorOr<Bytes> call_plugin_export(PluginInstance& plugin, std::string_view name);

// The same calls without the copies: the input is given in parts, placed one
// after another in the guest, and the reply is a view into the plugin's
// memory, valid until the next call on the instance. A packed word names
// its bytes by address (high 32 bits) and length (low 32 bits).
// An input part written in place: `fill` gets exactly `size` bytes of the
// guest's memory (after the other parts) to write, so that a file goes
// straight into the plugin without a buffer of the host's between. Its
// failure is the call's, and the export is not run.
struct GuestFill {
  std::uint64_t size = 0;
  std::function<ErrorOr<void>(std::span<std::uint8_t>)> fill;
};
ErrorOr<std::span<const std::uint8_t>> call_plugin_gathered(PluginInstance& plugin, std::string_view name,
                                                            std::initializer_list<std::span<const std::uint8_t>> input,
                                                            const GuestFill* tail = nullptr);
ErrorOr<std::span<const std::uint8_t>> call_plugin_export_view(PluginInstance& plugin, std::string_view name);
ErrorOr<std::span<const std::uint8_t>> read_plugin_view(PluginInstance& plugin, std::int64_t word);

}  // namespace corvane::plugin
