// zarn: reading loose objects with an inflate that ends where the file's bytes end.
//
// libgit2 1.5 (as Debian ships it) takes a zlib stream that stops early for one that only needs
// more room, and asks again for ever (git_zstream_get_output retries on Z_BUF_ERROR with no input
// left): one truncated object file made every run that read it spin. The repository's object
// store therefore reads loose objects here, through a backend that stands in for libgit2's loose
// one (writes still go through libgit2's). Packed objects stay with libgit2, whose pack reader
// gives up on a stream that makes no progress.
#pragma once
#include "util.hpp"

namespace zarn {

// Which store a read asks first. Packs hold the bulk of a project's file versions; a save point
// and the folders it changed are loose until they are packed, and a read that asks every pack
// first opens each pack's index to miss in it, which costs more the more packs a project has.
enum class ObjectOrder { PacksFirst, LooseFirst };

// Gives `repo` an object store of its packs and of the loose objects in `objects_dir`, read here.
void read_loose_objects_here(git_repository* repo, const std::string& objects_dir,
                             ObjectOrder order = ObjectOrder::PacksFirst);

}  // namespace zarn
