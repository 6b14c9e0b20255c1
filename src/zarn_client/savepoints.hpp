#pragma once
// Recording save points: the claim that makes one project record one save
// point at a time, the status scan, staging with cancel, the commit and the
// push to a trusted server.

#include "core/error.hpp"
#include "zarn_client/change_list.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/path_list.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct SavepointCreated {
  SavepointInfo savepoint;
  std::optional<std::string> sync_warning;
};

nlohmann::json to_json_value(const SavepointCreated& created);

// The right to record a save point on one project, taken by an atomic
// exchange on `save_in_progress`. The holder owns the project's cancel and
// in-progress flags; both are cleared when the claim ends.
class SavepointClaim {
 public:
  SavepointClaim(SavepointClaim&& other) noexcept : handle_(std::move(other.handle_)) {}
  SavepointClaim& operator=(SavepointClaim&&) = delete;
  ~SavepointClaim();

  // "savepointInProgress::…" when another save point holds the project.
  static ErrorOr<SavepointClaim> try_take(const ProjectHandlePtr& handle);
  // Waits while another save point holds the project; tells whether it had to.
  static SavepointClaim take_waiting(const ProjectHandlePtr& handle, bool& waited);

 private:
  explicit SavepointClaim(ProjectHandlePtr handle);
  ProjectHandlePtr handle_;
};

// "保存ポイント" for a Japanese locale, else "Savepoint", for a blank message.
std::string savepoint_message(const std::string& message, const std::optional<std::string>& locale);

// A manual or interval save point; fails at once when one is already being
// recorded for the project. `progress` hears the files staged of all.
ErrorOr<SavepointCreated> make_savepoint(ZarnClient& client, std::string_view project_path, const std::string& message,
                                         const std::optional<std::string>& dialog_locale,
                                         const EngineProgress& progress = {});

// The first save point made for another operation (a backup schedule): waits
// for a running save point, and answers none when nothing is left to save
// after that wait.
ErrorOr<std::optional<SavepointCreated>> create_backup_savepoint(ZarnClient& client, std::string_view project_path,
                                                                 const std::optional<std::string>& dialog_locale);

// Sets the cancel flag of a save point in progress; does nothing otherwise.
void cancel_savepoint(ZarnClient& client, std::string_view project_path);

// For quitting: asks every save point in progress, of whichever folder, to
// stop (the automatic ones before backups too), and tells whether one still
// runs.
void cancel_every_savepoint(ZarnClient& client);
bool any_savepoint_in_progress(ZarnClient& client);

// Drops what a cancelled save point staged, in one engine run whatever its
// size: a save point starts from the empty staging area that its full scan
// leaves, so everything staged is its own. Always an error text.
Error cancel_staged_savepoint(const ZarnClient& client, const std::string& folder);

// A run of consecutive paths of a list.
struct PathRun {
  std::size_t first = 0;
  std::size_t count = 0;
  bool operator==(const PathRun&) const = default;
};

// Consecutive runs of `paths` of at most `max_paths` paths and, past the
// first path of a run, at most `max_bytes` bytes (each path counts its length
// and its NUL).
std::vector<PathRun> stage_batches(const PathList& paths, std::size_t max_paths, std::size_t max_bytes);

// "invalidMessage::…" for a note that no save point can hold (a NUL byte).
ErrorOr<void> check_savepoint_message(std::string_view message);

// Paths one `stage` run takes in a save point.
inline constexpr std::size_t stage_batch_paths = 20000;

// Stages the paths in batches and records them: each batch but the last is
// one `stage --scan --stdin` run, and the last goes with the note to the one
// `commit --stage-stdin` run that records the save point. A cancel stops the
// run in progress and drops everything staged, unless the commit had already
// begun to move the branch from `head_before` (empty before the first save
// point): that save point stands and the answer is empty (no record), so the
// caller reads the new head. Answers the commit's output. `progress`, when
// set, hears the paths staged of all the paths, as the engine counts them.
ErrorOr<std::string> stage_and_commit(const ZarnClient& client, const std::string& folder, const std::atomic<bool>& cancel,
                                      const PathList& paths, const std::string& message, std::string_view head_before,
                                      std::size_t batch_paths = stage_batch_paths, const EngineProgress& progress = {});

// The paths to stage: every change but a folder that holds another change.
PathList collect_stageable_paths(ChangeList changes);
bool is_stageable_change(const ChangeList& changes, ChangeView entry);

struct ChangesToRecord {
  ChangeList changes;  // after the project's exclusion list
  std::uint64_t needed_bytes = 0;
};

// The full scan of a save point and its space check: before a first save
// point the question is asked, the space measured again after it and the
// folder scanned again for the list recorded. None when nothing is left to
// record. `cancel` stops the scans ("cancelled::…").
ErrorOr<std::optional<ChangesToRecord>> changes_to_record(const ZarnClient& client, const ProjectRef& project,
                                                          bool first_savepoint, const std::optional<std::string>& locale,
                                                          const std::atomic<bool>* cancel = nullptr);

// The last record of the commit output, completed with the message and the
// time; none when the output holds no record.
std::optional<SavepointInfo> record_commit_result(std::string_view output, const std::string& message);

// Now in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string commit_timestamp();

// Lower-cased extension of the last component; none without ".".
std::optional<std::string> file_extension_lower(std::string_view path);

}  // namespace corvane
