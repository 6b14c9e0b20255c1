#pragma once
// Freed heap memory handed back to the system.

namespace corvane {

// One heap for every thread, set before the first thread starts. glibc
// gives each concurrent thread a heap of its own (up to 8 per core) and
// keeps the free top of every heap but the main one, up to the trim
// threshold, which grows to 64 MiB after large buffers were freed:
// malloc_trim hands back only the main heap's top. Backup workers come and
// go with each run, so those tops stayed with the process between runs.
// Their allocations are a few large buffers each, not contended.
void configure_process_heap();

// A large list freed in a thread's heap stays with the process until the
// heap is trimmed; callers trim after work that sorted or held such lists
// and before starting a child whose memory adds to theirs.
void release_freed_memory();

}  // namespace corvane
