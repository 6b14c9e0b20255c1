// zarn: the check that everything a fetch brought must pass before any of it is used.
//
// A server, and whoever pushes to it, chooses every name, mode, type and size in the save points
// it sends; libgit2 takes a fetched pack as it comes. So before a branch moves or a file is
// written, every object the new save points reach is read and checked by the rules of git's own
// strict fsck for the folder side, and one that breaks a rule refuses the whole fetch. The
// project's own store ends the walk: what it holds was checked when it got there, or was made here.
#pragma once
#include "util.hpp"

namespace zarn {

// Whether the history `tip` reaches in `fetched` may be used. `project` is the project's own
// store (none for a clone), `local` the project's branch head, `name_max` the most bytes a name
// may hold in the working folder. Throws "The server sent an incomplete history: …" for an
// object that is missing and "The server sent a history zarn refuses: …" for any other breach.
void check_fetched_history(git_repository* fetched, git_odb* project, const git_oid& tip,
                           const std::optional<git_oid>& local, size_t name_max);

}  // namespace zarn
