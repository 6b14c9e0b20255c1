#pragma once
// The plugin call convention: inputs are copied into memory from the
// guest's `alloc`, exports answer a packed word (address in the high 32
// bits, length in the low 32), and every input and output is at most 64 MiB.

#include "core/error.hpp"
#include "plugin/files.hpp"
#include "plugin/instance.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::plugin {

// An export (ptr, len) -> i64. Empty input needs no `alloc` and passes (0, 0).
ErrorOr<Bytes> call_plugin_bytes(PluginInstance& plugin, std::string_view name, std::span<const std::uint8_t> input);

// An export () -> i64.
ErrorOr<Bytes> call_plugin_export(PluginInstance& plugin, std::string_view name);

// The bytes a packed word names in the plugin's `memory`.
ErrorOr<Bytes> read_plugin_result(PluginInstance& plugin, std::int64_t word);

}  // namespace corvane::plugin
