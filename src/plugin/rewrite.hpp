#pragma once
// Turns an untrusted module into one the interpreter can run within bounds.
//
// The interpreter has no fuel of its own, so the module is rewritten: every
// straight-line run starts with `i32.const n; call $charge`, which charges
// the run's instruction count almost exactly. Bulk memory and table
// instructions also pay by length, every `memory.grow` and `table.grow`
// traps instead of answering -1, memories are capped at 256 MiB, tables
// (whose elements the interpreter keeps on the host, outside that limit) and
// locals are bounded (the interpreter's value stack is not), and the start
// function is taken out so the host runs it under the same budget.

#include "plugin/files.hpp"

#include "wabt/feature.h"
#include "wabt/interp/interp.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <expected>

namespace corvane::plugin {

inline constexpr std::uint64_t max_memory_pages = 4096;  // 256 MiB
inline constexpr std::uint64_t max_table_elements = 100'000;
inline constexpr std::uint32_t max_locals_per_function = 2048;  // parameters included
inline constexpr std::size_t max_tables = 8;
inline constexpr std::size_t max_memories = 4;

// The host imports the rewrite adds; a module may not import from this
// module name itself.
inline constexpr std::string_view meter_module = "corvane:meter";
inline constexpr std::string_view meter_charge = "charge";                // (i32) -> ()
inline constexpr std::string_view meter_memory_exhausted = "memory_cap";  // () -> ()
inline constexpr std::string_view meter_table_exhausted = "table_cap";    // (i32 table) -> ()

// The WebAssembly features a plugin may use: threads, 64-bit and multiple
// memories, exceptions and tail calls are refused.
wabt::Features plugin_wasm_features();

struct RewrittenModule {
  Bytes wasm;
  std::optional<std::uint32_t> start_function;  // index in the rewritten module
  wabt::interp::ModuleDesc description;         // `wasm` as the interpreter read it back
};

struct RewriteFailure {
  enum class Kind { Invalid, OverLimit } kind;
  std::string message;
};

std::expected<RewrittenModule, RewriteFailure> rewrite_for_limits(std::span<const std::uint8_t> wasm);

}  // namespace corvane::plugin
