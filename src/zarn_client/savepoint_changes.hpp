#pragma once
// The changes one save point recorded, as its window lists them.

#include "core/error.hpp"
#include "zarn_client/change_list.hpp"
#include "zarn_client/client_state.hpp"

#include <string_view>

namespace corvane {

// In change-list order, unfiltered, every folder's path ending with "/":
// those the engine printed so, those above other changes, and those the
// engine says were folders (a deleted path in the parent's tree, any other
// in the save point's own). Looks the project up itself; takes no lock.
ErrorOr<ChangeList> read_savepoint_changes(ZarnClient& client, std::string_view project_path, std::string_view hash);

}  // namespace corvane
