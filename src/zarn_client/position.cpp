/*
 * Finds where a working copy stands by reading the engine's status and, where that does not tell
 * the branch head, its history. The same engine runs serve to move the copy to another save point
 * and to decide whether a backup's recorded save point belongs to this repository. Reading the
 * position takes no lock here, while a sync holds the project's operation lock for its whole run.
 * Engine failures are handed on as errors, except where the message itself answers the question.
 */
#include "zarn_client/position.hpp"

#include "base/decimal.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/status.hpp"

namespace corvane {

namespace {

// The branch head of an offline `status` ("" before the first save point); none when the run
// went to a server, whose history then tells.
std::optional<std::string> offline_head(std::string_view status) {
  for (std::string_view line : output_lines(status)) {
    line = base::trim_white_space(line);
    if (!line.starts_with("Head ")) continue;
    std::string_view hash = base::trim_white_space(line.substr(5));
    // A hash of zeros only means no save point yet: "Head 0000" gives an empty string, which the
    // caller keeps apart from a status without a Head line.
    if (hash.find_first_not_of('0') == std::string_view::npos) return std::string();
    return std::string(hash);
  }
  return std::nullopt;
}

// How the engine refuses a save point its history does not hold.
constexpr std::string_view unknown_revision_message = "Unknown revision ";

}  // namespace

ErrorOr<HistoryPosition> read_current_and_latest(const ZarnClient& client, const std::string& folder) {
  auto status = TRY(run_zarn(client, folder, {"status"}));
  auto header = parse_status_header(status);
  if (!header) return fail(codes::unknown, "cannot read current revision");
  HistoryPosition position;
  position.current = header->revision;
  if (auto head = offline_head(status)) {
    position.latest = std::move(*head);
  } else {
    // Without a Head line a second engine run asks for the newest record of the branch named in
    // the status header.
    auto records = parse_history_record(TRY(run_zarn(client, folder, {"history", "--branch", header->branch, "1"})));
    position.latest = records.empty() ? std::string() : records.front().hash;
  }
  // An empty history counts as being at the latest, so that record_before_backup can go on to make
  // the first save point.
  position.at_latest = position.latest.empty() || position.latest == position.current;
  return position;
}

ErrorOr<HistoryPosition> read_position(ZarnClient& client, std::string_view project_path) {
  auto folder = TRY(find_open_project_path(client, project_path));
  return read_current_and_latest(client, folder);
}

ErrorOr<std::optional<SavepointInfo>> read_branch_head(const ZarnClient& client, const std::string& folder) {
  auto branch = TRY(read_current_branch(client, folder));
  auto newest = TRY(zarn_history(client, folder, branch, std::nullopt, 1));
  // No save point yet is a success holding an empty optional, which callers can tell from a failed
  // run.
  if (newest.empty()) return std::optional<SavepointInfo>{};
  return std::optional<SavepointInfo>(newest.front());
}

ErrorOr<void> sync_to_revision(ZarnClient& client, std::string_view project_path, const RevisionId& revision,
                               bool reset) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  std::vector<std::string> args{"revision", "sync", revision.text()};
  if (reset) args.push_back("--reset");
  auto result = run_zarn(client, project.path, std::move(args));
  // Set before the result is looked at, because the early return below would skip it, and while
  // the lock is still held.
  project.handle->needs_full_scan.store(true);
  if (!result) return fail(std::move(result).error());
  return {};
}

ErrorOr<bool> lookup_backup_savepoint(const ZarnClient& client, const std::string& folder,
                                      const RepositoryIdentity& recorded, const RepositoryIdentity& current) {
  // The cheap answers come first: a different repository ID is no, a backup without a recorded
  // head fits on the ID alone, and equal heads need no engine run.
  if (recorded.id != current.id) return false;
  if (!recorded.head || recorded.head->empty()) return true;
  if (current.head && *current.head == *recorded.head) return true;
  auto revision = RevisionId::parse(*recorded.head);
  if (!revision) return false;
  auto output = run_zarn(client, folder, {"revision", "info", revision->text()});
  if (!output) {
    // This refusal is told from other failures only by its text, so the constant must match the
    // engine's wording.
    if (output.error().text().find(unknown_revision_message) != std::string::npos) return false;
    return fail(std::move(output).error());
  }
  // The engine knew the save point: an answer that does not name it tells
  // nothing about whose backup this is.
  auto records = parse_history_record(*output);
  if (records.empty() || records.front().hash != *recorded.head)
    return fail(codes::unknown, fmt::format("cannot read the engine's answer about save point {}", *recorded.head));
  return true;
}

std::optional<std::int64_t> parse_utc_offset(std::string_view text) {
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  auto hours = base::parse_signed_decimal(text.substr(1, 2)), minutes = base::parse_signed_decimal(text.substr(3, 2));
  if (!hours || !minutes) return std::nullopt;
  // "-0330" gives 3 * 3600 + 30 * 60 = 12600, then -12600. The sign is applied to the sum, since
  // in "-0030" the hours are zero and could not carry it.
  std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

}  // namespace corvane
