// zarn: the change lines of a save point against its parent, read from the two trees side by side.
#pragma once
#include "repo.hpp"

#include <functional>

namespace zarn {

// How the folders the lines add or remove are listed: not at all, as their name, or as their name
// and a slash.
enum class FolderLines { None, Bare, Slash };

struct DeltaSide {
  git_tree* tree = nullptr;  // null: the empty tree
  std::string save_point;    // names the side in a message
};

// Hands each change line from `before` to `after` to `line` as it is found, in path order: `A`,
// `D` or `M` and the path, a listed folder where its name sorts (on a tie, after the file of the
// same name). Only the folders on the way down are held, never the list of changes, so a reader
// of a million changes holds no more than one of ten. A folder that does not read is Damaged,
// named by the side that holds it.
//
// ForShowing reads the folders without hashing each record again against its id, for lines that
// are only shown (walk_delta's comment says why that is sound there and nowhere else); Whole
// checks every record, for a reader that acts on the lines.
enum class FolderChecks { Whole, ForShowing };
using DeltaLine = std::function<void(char kind, std::string_view path)>;
void walk_delta(const DeltaSide& before, const DeltaSide& after, FolderLines form, FolderChecks checks,
                const DeltaLine& line);

}  // namespace zarn
