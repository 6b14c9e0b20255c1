#pragma once
// Freed heap memory handed back to the system.

namespace corvane {

// A large list freed in a thread's heap stays with the process until the
// heap is trimmed; callers trim after work that sorted or held such lists
// and before starting a child whose memory adds to theirs.
void release_freed_memory();

}  // namespace corvane
