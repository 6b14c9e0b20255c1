// zarn: a quick look at whether every pack of the store can be opened at all.
//
// libgit2 passes over a pack it cannot open (cut short, its index damaged) as if it were not
// there, so the objects it holds read as unknown. Before a run calls an id unknown it asks here:
// a pack that cannot be opened turns "unknown" into damage, naming the pack.
#pragma once
#include <optional>
#include <string>

namespace zarn {

// Why the first pack in `pack_dir` that libgit2 would pass over is unusable, or none. Reads each
// index whole and only the head and tail of each pack: no object is inflated.
std::optional<std::string> unusable_pack(const std::string& pack_dir);

}  // namespace zarn
