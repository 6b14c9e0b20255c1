#include "core/freed_memory.hpp"

#include <malloc.h>

namespace corvane {

void release_freed_memory() { ::malloc_trim(0); }

}  // namespace corvane
