#pragma once
// Where a project's working copy stands in its history, moving it to a save
// point, and the date arithmetic of save-point times.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/revision_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "unknown::cannot read current revision" without a status header.
ErrorOr<HistoryPosition> read_current_and_latest(const ZarnClient& client, const std::string& folder);

ErrorOr<HistoryPosition> read_position(ZarnClient& client, std::string_view project_path);

// The newest save point of the current branch, or none.
ErrorOr<std::optional<SavepointInfo>> read_branch_head(const ZarnClient& client, const std::string& folder);

// Runs "revision sync" under the operation lock; a full scan is due after it
// whatever its outcome.
ErrorOr<void> sync_to_revision(ZarnClient& client, std::string_view project_path, const RevisionId& revision,
                               bool reset);

struct RepositoryIdentity {
  std::string id;
  std::optional<std::string> head;
};

// Whether a backup's recorded save point belongs to this history. A save
// point the engine does not know is no; an engine run that fails otherwise
// (killed, timed out, the repository locked), or one whose answer does not
// name the save point (empty, unreadable), answers an error, since it tells
// nothing about whose backup it is.
ErrorOr<bool> lookup_backup_savepoint(const ZarnClient& client, const std::string& folder,
                                      const RepositoryIdentity& recorded, const RepositoryIdentity& current);

// "+0900" gives 32400; anything but sign and four digits gives none.
std::optional<std::int64_t> parse_utc_offset(std::string_view text);

}  // namespace corvane
