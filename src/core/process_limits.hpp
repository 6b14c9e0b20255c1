#pragma once
// The limits the process runs under, set at start-up.

namespace corvane {

// Raises the soft limit of open descriptors to the hard one. The soft limit
// is often 1024, less than the program may hold at once: a backup's
// workers each keep a plugin instance (up to 256 descriptors of its data
// folder), beside the engine's pipes, the watchers and the HTTP
// connections. Nothing here uses select(), which the higher numbers would
// break. A failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace corvane
