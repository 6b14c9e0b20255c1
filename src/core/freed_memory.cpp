/*
 * Sets process-wide glibc malloc options: one arena, and trimming on demand.
 */
#include "core/freed_memory.hpp"

#include <malloc.h>

namespace corvane {

void configure_process_heap() { ::mallopt(M_ARENA_MAX, 1); }

void release_freed_memory() { ::malloc_trim(0); }

}  // namespace corvane
