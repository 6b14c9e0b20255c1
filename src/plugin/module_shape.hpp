#pragma once
// The shape a plugin's module may have, and what making an instance of it
// costs the use's budget.
//
// The interpreter makes host objects for every type, function, global,
// export and segment of a module, copies the whole compiled module into each
// new store and runs each global's initialiser, so a few bytes of module can
// make hundreds of bytes and microseconds of host work, for every use. The
// counts are therefore bounded, read from the module's sections before
// anything is built from them, and what remains is charged to the budget
// when an instance is made or put back for another use.
//
// The rewrite walks blocks without recursion, but the library's writer does
// recurse once per nested block; the depth bound keeps it within a small
// part of a thread's stack.

#include "plugin/plugin_zip.hpp"
#include "plugin/rewrite.hpp"

#include "wabt/interp/interp.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::plugin {

inline constexpr std::uint64_t max_module_bytes = max_plugin_content_bytes;  // what a plugin ZIP can carry
inline constexpr std::uint64_t max_types = 10'000;
inline constexpr std::uint64_t max_imports = 1'000;
inline constexpr std::uint64_t max_functions = 100'000;  // imported and defined
inline constexpr std::uint64_t max_globals = 10'000;
inline constexpr std::uint64_t max_exports = 10'000;
inline constexpr std::uint64_t max_data_segments = 10'000;
inline constexpr std::uint64_t max_element_segments = 10'000;
inline constexpr std::uint64_t max_segment_elements = 100'000;  // all element segments together
inline constexpr std::uint64_t max_block_depth = 10'000;       // blocks, loops and ifs open at once in a function

// Why the module is refused, or nothing: over one of the bounds above
// (OverLimit), or a function export that is one of its imports (Invalid: the
// host would call its own function as if it were the plugin's). A module
// that does not decode is left to the readers that name its fault.
std::optional<RewriteFailure> module_shape_fault(std::span<const std::uint8_t> wasm);

// The size bound alone, for a module not yet read.
std::optional<RewriteFailure> module_size_fault(std::uint64_t bytes);

// The budget units that making an instance of the module costs, by what the
// interpreter builds for it: each count above at its own rate, and the
// bytes of code, data and initial memory at the rate of the bulk memory
// instructions (a unit per 64 bytes).
std::int64_t instantiation_fuel(const wabt::interp::ModuleDesc& module);

}  // namespace corvane::plugin
