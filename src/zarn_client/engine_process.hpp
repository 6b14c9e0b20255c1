#pragma once
// The only road to the `zarn` engine: one short-lived child process per
// operation, started directly (no shell) in the project folder. A run gives
// the engine's standard output, or one "code::message" text built from the
// first "[Error]" line of its standard error.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/output_pieces.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The engine's program name: "zarn". Test programs link a strong definition
// naming the engine build with the suites' hooks, "zarn-test"; shipped
// programs never do.
std::string_view engine_program_name();

// The first regular file among the candidates beside the running program.
std::optional<std::filesystem::path> find_zarn_executable();

// The same search from a given program folder.
std::optional<std::filesystem::path> find_zarn_executable_in(const std::filesystem::path& program_folder,
                                                             std::string_view program = "zarn");

// "<code>::<message>" of a failed run from its standard error.
Error classify_engine_failure(std::string_view standard_error);

// The "[Warn]" lines of a run's standard error, each without its marker and
// trimmed, with the user and password of any URL in it hidden: the engine's
// warnings go to the log, and a log is no place for credentials.
std::vector<std::string> engine_warnings(std::string_view standard_error);

// The engine's count of paths done, of all it was given, as a run goes.
using EngineProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// "[Progress] <done> <total>": the one line a run asked for its progress
// writes; none for any other line or for counts that do not read.
struct ProgressCount {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
std::optional<ProgressCount> parse_progress_line(std::string_view line);

// What a run tells beside its answer, for a caller that must act on it.
struct EngineRunNotes {
  // Set by the caller of a run given `--progress`: handed each count the run
  // writes, while it runs, on the thread that runs it. The lines are not part
  // of the run's standard error.
  EngineProgress progress;
  // As `engine_warnings` gives them; one may be a server the run could not read.
  std::vector<std::string> warnings;
  // A stopped run that ended when asked, before its last step, rather than
  // one that had to be killed, possibly after it: both answer "cancelled::…".
  bool ended_when_stopped = false;
};

// One run with exactly these arguments. Its warnings are logged, also when it
// succeeds. With `input`, the run reads those
// bytes as its standard input (what an argument cannot carry: many paths, a
// note of any length); without, its standard input is empty.
// With `stop`, the run is asked to stop (SIGTERM) as soon as the flag is set,
// and killed when it has not ended a fifth of a second later. A stopped run that
// still ended well had passed the point where it could stop and answers its
// output; any other end of a stopped run answers "cancelled::…".
// With `notes`, what the run tells beside its answer is also handed back
// (`EngineRunNotes`).
ErrorOr<std::string> run_zarn_command(const ZarnClient& client, const std::filesystem::path& project,
                                      const std::vector<std::string>& args,
                                      std::optional<std::string_view> input = std::nullopt,
                                      const std::atomic<bool>* stop = nullptr,
                                      EngineRunNotes* notes = nullptr);

// The same run, its output as pieces of whole lines (`output_pieces.hpp`),
// for a caller reading an output as large as a project's list of files.
ErrorOr<OutputPieces> run_zarn_command_in_pieces(const ZarnClient& client, const std::filesystem::path& project,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input = std::nullopt,
                                                 const std::atomic<bool>* stop = nullptr,
                                                 EngineRunNotes* notes = nullptr);

// One run under the offline rule: "--offline" is appended last unless the
// project declares an external remote that this device has approved.
ErrorOr<std::string> run_zarn(const ZarnClient& client, const std::filesystem::path& project,
                              std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt,
                              const std::atomic<bool>* stop = nullptr, EngineRunNotes* notes = nullptr);

ErrorOr<OutputPieces> run_zarn_in_pieces(const ZarnClient& client, const std::filesystem::path& project,
                                         std::vector<std::string> args, const std::atomic<bool>* stop = nullptr);

// `remote_url` of `.zarn/config.toml`; none when missing, unreadable, not
// TOML, not a text or empty.
std::optional<std::string> read_remote_url(const std::filesystem::path& project);

// A server on the loop-back address counts as no remote.
bool is_local_remote_url(std::string_view url);

// The project declares an external remote (approved or not).
bool project_has_remote(const std::filesystem::path& project);

}  // namespace corvane
