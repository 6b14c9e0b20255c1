#pragma once
// Whether paths of a save point were folders, asked of the engine in one run
// per revision and cached on the project handle.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"

#include <set>
#include <string>
#include <vector>

namespace corvane {

struct DirKindRequest {
  std::string path;
  std::string savepoint;  // the cache key
  std::string revision;   // where the engine is asked (a deleted path: the parent)
};

// The requested paths that are folders.
ErrorOr<std::set<std::string>> resolve_dir_kinds(const ZarnClient& client, const std::string& folder,
                                                 ProjectHandle& handle, const std::vector<DirKindRequest>& requests);

}  // namespace corvane
