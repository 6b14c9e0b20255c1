// zarn: moving the working folder to a save point.
#pragma once
#include "commands.hpp"

namespace zarn {

// Moves the folder to `target`: plans every change first and refuses the whole move, naming the
// paths, when anything in the folder stands in the way (a local change, a file or link where a
// folder must go, …); then writes every new version aside, and only then changes the folder,
// undoing what it changed when a step fails. Without `reset` local changes are kept and any that
// the move would overwrite refuse it. A `server` branch (the target's objects are in its fetch) is
// adopted, its objects and then the branch, only once the folder has moved; so a move that cannot
// be done leaves branch, position, folder and store as they were.
void sync_worktree(Repo& repo, git_commit* target, bool reset, ServerBranch* server = nullptr);

}  // namespace zarn
