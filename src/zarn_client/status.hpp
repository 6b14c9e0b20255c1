#pragma once
// The working copy's changes: the engine's change lines, their order, the
// status header, and the project status with its quick and full scans.

#include "core/error.hpp"
#include "zarn_client/change_list.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_records.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct StatusHeader {
  std::string branch;
  std::string revision;
};

// Change lines ("A path", "M path", "D path"), sorted in change-list order:
// folder components first, then natural, case-folded order.
std::vector<ChangeEntry> parse_status_output(std::string_view output);

std::optional<StatusHeader> parse_status_header(std::string_view output);

// "status --scan --reset" of a project whose operation lock the caller holds,
// unfiltered; `stop` stops the run (see run_zarn_command). The scan reads the
// whole folder, so it stands for every change a watch may have missed before
// it: the project needs no further full scan, unless the run fails.
ErrorOr<ChangeList> scan_changes(const ZarnClient& client, const ProjectRef& project,
                                 const std::atomic<bool>* stop = nullptr);
// The same as entries, for the readers of a small list.
ErrorOr<std::vector<ChangeEntry>> scan_status(const ZarnClient& client, const ProjectRef& project,
                                              const std::atomic<bool>* stop = nullptr);

// The changes after the project's exclusion list, from the quick run unless a
// full scan is due, the folder watch is not whole or the quick answer is
// stale. Holds the operation lock.
ErrorOr<std::vector<ChangeEntry>> read_project_status(ZarnClient& client, std::string_view project_path);

// Tells the engine which paths changed; a failed run or a pending full scan
// leaves it to the next full scan. Takes the project's lock itself.
void mark_paths_dirty(ZarnClient& client, std::string_view project_path, const std::vector<std::string>& paths);

}  // namespace corvane
