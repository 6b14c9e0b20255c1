#pragma once
// Limits shared by the readers of JSON from outside the process.

#include <cstddef>

namespace corvane {

// Containers nested deeper than this are refused while parsing: no real
// record or argument comes near it, and an unbounded depth lets a hostile
// text exhaust the stack of the code that walks, prints or frees the tree.
inline constexpr std::size_t json_nesting_limit = 256;

}  // namespace corvane
