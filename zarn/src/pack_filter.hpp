// zarn: telling that no pack holds an id without searching every pack's index.
//
// A first save point of a large project is staged in many runs, each leaving a pack of its own,
// and every file's new version is looked up in the store before it is written. libgit2 searches
// each pack's index in turn for an id that none holds, so the lookups of such a save point grew as
// its files times its packs. A run therefore reads the ids of every pack index once into a table
// of bits, one bit per id chosen by the id's leading bits, and searches the packs only for an id
// whose bit is set.
//
// The table answers "no pack holds it" only for an id that no index it read holds; anything else
// is "perhaps", which the caller settles with an exact search. An index it cannot read whole as
// version 2 makes every answer "perhaps", so the table never makes a version that a pack holds
// look missing (which would only store it twice) nor one that is missing look stored.
#pragma once
#include <git2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

class PackFilter {
 public:
  // Reads the ids of every `pack-*.idx` in `pack_dir` (none when the folder is missing).
  static PackFilter read(const std::string& pack_dir);
  // False only when no pack read holds `id`.
  bool may_hold(const git_oid& id) const;

 private:
  std::vector<uint64_t> words_;
  int shift_ = 64;       // an id's bit is its leading 64 bits shifted right by this
  bool every_ = false;   // an index could not be read: every id is "perhaps"
};

}  // namespace zarn
