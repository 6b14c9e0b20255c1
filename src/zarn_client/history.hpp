#pragma once
// The save points of a project's current branch: the engine's record blocks,
// pages of history, the whole branch with its cache, and one save point's
// change lines.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/revision_id.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "Signature:" at the start of a line opens a record; up to the blank line
// that ends its head, "Date:" sets its time; the first line indented by four
// spaces after the head is its message. Keys are never read from message
// lines, whatever a note holds. In printed order.
std::vector<SavepointInfo> parse_history_record(std::string_view output);

// The "Parent:" of the first record's head, or none (a root save point).
std::optional<std::string> parse_record_parent(std::string_view output);

// Whether the first record's head says "Folders: listed": every folder its
// change lines add or remove has a line of its own above lines inside it, and
// every other line names a file.
bool delta_lists_folders(std::string_view output);

// "unknown::cannot read current branch" without a status header.
ErrorOr<std::string> read_current_branch(const ZarnClient& client, const std::string& folder);

// Newest first. With `after`, the save points older than it (the engine is
// asked for limit + 1 starting at `after`). Limit 0 runs nothing; an empty
// `after` fails with "unknown::empty revision hash"; any other `after` must
// be a valid save-point id.
ErrorOr<std::vector<SavepointInfo>> zarn_history(const ZarnClient& client, const std::string& folder,
                                                 const std::string& branch, const std::optional<std::string>& after,
                                                 std::uint32_t limit);

// One page for the page: looks the project up by its exact path.
ErrorOr<std::vector<SavepointInfo>> read_history_page(ZarnClient& client, std::string_view project_path,
                                                      const std::optional<std::string>& after, std::uint32_t limit);

// The whole branch, newest first, kept on the handle and extended from the
// newest page down to the last known head.
ErrorOr<std::vector<SavepointInfo>> read_branch_history(const ZarnClient& client, const std::string& folder,
                                                        ProjectHandle& handle);

// What a delta's lines are for: a reader that acts on them (a restore's plan)
// takes them from folders whose every record was checked against its id; one
// that only shows them lets the engine skip that check ("--to-show").
enum class DeltaUse { Acting, Showing };

// "revision info <hash> --delta", cached on the handle. A delta read for
// acting serves showing too, never the other way round.
ErrorOr<std::shared_ptr<const std::string>> read_savepoint_delta(const ZarnClient& client, const std::string& folder, ProjectHandle& handle,
                                          const RevisionId& hash, DeltaUse use = DeltaUse::Acting);

inline constexpr std::uint32_t branch_history_page = 500;

}  // namespace corvane
