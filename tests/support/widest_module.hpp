#pragma once
// The widest module the host accepts: every count of module_shape.hpp at its
// bound at once.

#include "plugin/module_shape.hpp"
#include "shaped_module.hpp"

namespace corvane::testkit {

inline ModuleShape at_every_bound() {
  using namespace corvane::plugin;
  return ModuleShape{.extra_types = max_types - 3,
                     .extra_functions = max_functions - 2,
                     .globals = max_globals,
                     .extra_exports = max_exports - 3,
                     .data_segments = max_data_segments - 1,
                     .element_segments = max_element_segments - 1,
                     .table_elements = max_segment_elements - (max_element_segments - 1),
                     .block_depth = max_block_depth};
}

}  // namespace corvane::testkit
