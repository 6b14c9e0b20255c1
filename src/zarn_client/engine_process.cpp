#include "zarn_client/engine_process.hpp"

#include "base/child_process.hpp"
#include "base/decimal.hpp"
#include "base/errno_text.hpp"
#include "base/file_stream.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "core/freed_memory.hpp"
#include "core/log.hpp"

#include "toml_reader/toml_reader.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/output_pieces.hpp"
#include "zarn_client/remote_trust.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <sstream>


namespace corvane {
namespace {

constexpr std::string_view engine_run_stopped = "the engine run was stopped";
constexpr std::string_view engine_run_killed = "the engine run was killed";

bool is_regular_file_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

struct ChildOutput {
  OutputPieces out;
  std::string err;
  int status = 0;
  bool stopped = false;  // asked to stop before it ended
};

// The child's standard error as it comes: progress lines go to the caller at
// once, the rest is kept for the answer.
struct ErrorStream {
  const EngineProgress* progress = nullptr;
  std::string pending;  // a line not ended yet

  void add(std::string& err, std::string_view bytes) {
    if (!progress || !*progress) {
      err.append(bytes);
      return;
    }
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (auto count = parse_progress_line(line)) (*progress)(count->done, count->total);
      else err.append(pending, start, end + 1 - start);
    }
    pending.erase(0, start);
  }
  void end(std::string& err) { err += std::exchange(pending, {}); }
};

// The bytes a run reads as its standard input, in an anonymous memory file: nothing to feed
// while the child's output is read, and no file left anywhere.
ErrorOr<base::UniqueFd> input_file(std::string_view input) {
  auto cannot = [](int saved) {
    return fail(codes::zarn_not_found, fmt::format("bundled zarn could not be executed: cannot pass its input: {}", base::errno_text(saved)));
  };
  base::UniqueFd fd(::memfd_create("zarn-input", MFD_CLOEXEC));
  if (!fd.valid()) return cannot(errno);
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cannot(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return cannot(errno);
  return fd;
}

struct Pipe {
  base::UniqueFd read, write;
};

bool open_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return true;
}

// How long a run asked to stop may take to stop on its own before it is killed. It looks at the
// request between paths and between 1 MiB chunks, but not while it reads and sorts a large staging
// journal; a kill there is safe (the next writing run removes what it left) and keeps a cancel
// within a second on a loaded machine.
constexpr auto stop_grace = std::chrono::milliseconds(200);
// How often a stoppable run's request flag is read.
constexpr int stop_poll_ms = 20;

// Asks the child to stop once `cancel` is set, and kills it when it has not stopped after the
// grace period.
struct StopRequest {
  const std::atomic<bool>* cancel = nullptr;
  pid_t pid = 0;
  bool asked = false;
  bool killed = false;
  std::chrono::steady_clock::time_point asked_at;

  void look() {
    if (!cancel) return;
    auto now = std::chrono::steady_clock::now();
    if (!asked && cancel->load()) {
      ::kill(pid, SIGTERM);
      asked = true;
      asked_at = now;
    } else if (asked && !killed && now - asked_at >= stop_grace) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
};

ErrorOr<ChildOutput> spawn_and_collect(const std::filesystem::path& program, const std::filesystem::path& folder,
                                       const std::vector<std::string>& args, std::optional<std::string_view> input,
                                       const std::atomic<bool>* cancel, const EngineProgress* progress) {
  base::UniqueFd input_fd;
  if (input) input_fd = TRY(input_file(*input));
  Pipe out_pipe, err_pipe;
  if (!open_pipe(out_pipe) || !open_pipe(err_pipe))
    return fail(codes::zarn_not_found, fmt::format("bundled zarn could not be executed: {}", base::errno_text(errno)));
  auto spawned = base::spawn_child(program, args,
                                   {.input = input_fd.get(), .output = out_pipe.write.get(),
                                    .error = err_pipe.write.get(), .folder = folder});
  // The child holds the write ends now; ours would keep its output from ever ending.
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (!spawned) {
    // The child starts in the project folder: a folder deleted, renamed or
    // on a drive unplugged fails the start as a missing engine would.
    if (!is_folder(folder)) return fail(codes::project_folder_missing, folder.string());
    return fail(codes::zarn_not_found, fmt::format("bundled zarn could not be executed: {}", base::errno_text(spawned.error())));
  }
  pid_t pid = *spawned;

  ChildOutput result;
  ErrorStream errors{progress};
  StopRequest stop{cancel, pid};
  std::array<base::UniqueFd, 2> reads{std::move(out_pipe.read), std::move(err_pipe.read)};
  std::array<pollfd, 2> fds{{{reads[0].get(), POLLIN, 0}, {reads[1].get(), POLLIN, 0}}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    int ready = ::poll(fds.data(), fds.size(), cancel ? stop_poll_ms : -1);
    stop.look();
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (i == 0)
          append_output(result.out, bytes);
        else
          errors.add(result.err, bytes);
      } else if (n == 0 || errno != EINTR) {
        reads[i].reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  errors.end(result.err);
  // A child still writing after a failed poll gets EPIPE instead of blocking the wait below.
  for (auto& read : reads) read.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  result.stopped = stop.asked;
  return result;
}

}  // namespace

__attribute__((weak)) std::string_view engine_program_name() { return "zarn"; }

std::optional<ProgressCount> parse_progress_line(std::string_view line) {
  constexpr std::string_view marker = "[Progress] ";
  if (!line.starts_with(marker)) return std::nullopt;
  line.remove_prefix(marker.size());
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto done = base::parse_decimal(line.substr(0, space));
  auto total = base::parse_decimal(line.substr(space + 1));
  if (!done || !total || *done > *total) return std::nullopt;
  return ProgressCount{*done, *total};
}

std::optional<std::filesystem::path> find_zarn_executable_in(const std::filesystem::path& folder,
                                                             std::string_view program) {
  const std::filesystem::path candidates[] = {
      folder / "resources" / "bin" / program,
      folder / ".." / "Resources" / "resources" / "bin" / program,
      folder / program,
      // An install under a prefix: programs in bin/, the engine, which no one
      // runs by hand, in libexec/corvane/.
      folder / ".." / "libexec" / "corvane" / program,
  };
  for (const auto& candidate : candidates)
    if (is_regular_file_following_links(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_zarn_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return find_zarn_executable_in(self.parent_path(), engine_program_name());
}

Error classify_engine_failure(std::string_view standard_error) {
  std::string text = base::lossy_utf8(standard_error);
  std::string_view all = text;
  std::optional<std::string_view> marked;
  for (std::string_view line : output_lines(all)) {
    std::string_view stripped = base::trim_white_space_start(line);
    if (stripped.starts_with("[Error]")) {
      marked = stripped;
      break;
    }
  }
  std::string_view message;
  if (marked) {
    std::string_view rest = *marked;
    while (rest.starts_with("[Error]")) rest.remove_prefix(7);
    message = base::trim_white_space(rest);
  } else {
    message = base::trim_white_space(all);
  }
  // A code the engine printed before its message ("unknownRevision::Unknown revision 3fa9") is
  // the answer as it stands. Only the codes it prints count: other messages may start with a
  // file's name, and a name such as "repoNotFound::x" is the user's, not the engine's answer.
  static constexpr ErrorCode printed_codes[] = {codes::unknown_revision};
  if (auto marker = message.find("::"); marker != std::string_view::npos)
    for (ErrorCode code : printed_codes)
      if (message.substr(0, marker) == code.name()) return Error(code, message.substr(marker + 2));
  struct Rule {
    std::string_view needle;
    ErrorCode code;
    bool detail_after = false;  // the detail is what follows the needle's ": ", not the whole message
  };
  // What a server sent comes first: the rest of such a message may quote anything.
  static constexpr Rule rules[] = {
      {"The server sent a history zarn refuses", codes::server_history_refused},
      {"The server sent an incomplete history", codes::server_history_incomplete},
      {"The server's answer cannot be read", codes::server_answer_unreadable},
      {"The server sent too little for too long", codes::server_too_slow},
      {"The server names no branch to check out", codes::server_branch_missing},
      {"has diverged from the project's", codes::server_branch_diverged},
      {"Damaged history", codes::corrupt_history},
      {"No space left on device", codes::insufficient_disk_space},
      {"Disk quota exceeded", codes::insufficient_disk_space},
      {"Local changes would be overwritten by the revision sync", codes::folder_move_blocked, true},
      {"Repository not found", codes::repo_not_found},
      {"connecting to remote", codes::remote_connect_failed},
      {"already exist", codes::repo_already_exists},
      {"Branch has been advanced", codes::branch_advanced},
      {"Nothing staged", codes::nothing_staged},
      {"Invalid head", codes::invalid_head},
  };
  for (const auto& rule : rules) {
    const std::size_t at = message.find(rule.needle);
    if (at == std::string_view::npos) continue;
    std::string_view detail = message;
    if (rule.detail_after && message.substr(at + rule.needle.size()).starts_with(": "))
      detail = message.substr(at + rule.needle.size() + 2);
    return Error(rule.code, detail);
  }
  return Error(codes::unknown, message);
}

namespace {

// "scheme://user:secret@host/..." becomes "scheme://***@host/...".
std::string without_url_credentials(std::string text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t') ++end;
    const std::size_t sign = text.rfind('@', end == 0 ? 0 : end - 1);
    if (sign == std::string::npos || sign < start || sign >= end) continue;
    text.replace(start, sign - start, "***");
  }
  return text;
}

}  // namespace

std::vector<std::string> engine_warnings(std::string_view standard_error) {
  std::string text = base::lossy_utf8(standard_error);
  std::vector<std::string> warnings;
  for (std::string_view line : output_lines(text)) {
    std::string_view stripped = base::trim_white_space_start(line);
    if (!stripped.starts_with("[Warn]")) continue;
    stripped.remove_prefix(6);
    warnings.push_back(without_url_credentials(std::string(base::trim_white_space(stripped))));
  }
  return warnings;
}

ErrorOr<OutputPieces> run_zarn_command_in_pieces(const ZarnClient& client, const std::filesystem::path& project,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input, const std::atomic<bool>* stop,
                                                 EngineRunNotes* notes) {
  auto program = client.engine_path();
  if (!program) return fail(codes::zarn_not_found, "zarn binary not found");
  // The run's memory adds to ours while it lasts.
  release_freed_memory();
  auto output = TRY(spawn_and_collect(*program, project, args, input, stop, notes ? &notes->progress : nullptr));
  auto warned = engine_warnings(output.err);
  for (const auto& warning : warned)
    log::warn("corvane::zarn_client", "zarn {} in {}: {}", args.empty() ? std::string() : args.front(), project.string(), warning);
  if (notes) notes->warnings = std::move(warned);
  bool ended_well = WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0;
  if (output.stopped && !ended_well) {
    // A run that had to be killed may have been past its last step (a commit moving the branch).
    bool killed = WIFSIGNALED(output.status) && WTERMSIG(output.status) == SIGKILL;
    if (notes) notes->ended_when_stopped = !killed;
    return fail(codes::cancelled, killed ? engine_run_killed : engine_run_stopped);
  }
  if (ended_well) {
    // A scan's answer can be megabytes: valid text is not copied. No piece
    // cuts a character, so each is made valid on its own.
    for (auto& piece : output.out)
      if (!base::is_valid_utf8(piece)) piece = base::lossy_utf8(piece);
    return std::move(output.out);
  }
  if (base::trim_white_space(output.err).empty()) {
    // Killed, crashed or ended by something that wrote nothing: say how,
    // rather than answer a bare code.
    std::string how = WIFSIGNALED(output.status) ? fmt::format("it was ended by signal {}", WTERMSIG(output.status))
                                                 : fmt::format("exit status {}", WEXITSTATUS(output.status));
    return fail(codes::zarn_failed, fmt::format("zarn stopped without a message ({})", how));
  }
  return fail(classify_engine_failure(output.err));
}

ErrorOr<std::string> run_zarn_command(const ZarnClient& client, const std::filesystem::path& project,
                                      const std::vector<std::string>& args, std::optional<std::string_view> input,
                                      const std::atomic<bool>* stop, EngineRunNotes* notes) {
  return joined_output(TRY(run_zarn_command_in_pieces(client, project, args, input, stop, notes)));
}

ErrorOr<std::string> run_zarn(const ZarnClient& client, const std::filesystem::path& project,
                              std::vector<std::string> args, std::optional<std::string_view> input,
                              const std::atomic<bool>* stop, EngineRunNotes* notes) {
  if (engine_runs_offline(client.settings_path(), project)) args.push_back("--offline");
  return run_zarn_command(client, project, args, input, stop, notes);
}

ErrorOr<OutputPieces> run_zarn_in_pieces(const ZarnClient& client, const std::filesystem::path& project,
                                         std::vector<std::string> args, const std::atomic<bool>* stop) {
  if (engine_runs_offline(client.settings_path(), project)) args.push_back("--offline");
  return run_zarn_command_in_pieces(client, project, args, std::nullopt, stop);
}

std::optional<std::string> read_remote_url(const std::filesystem::path& project) {
  base::InputFile file(project / ".zarn" / "config.toml");
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) return std::nullopt;
  auto parsed = toml_reader::parse_toml(buffer.str());
  if (!parsed) return std::nullopt;
  auto value = (*parsed)["remote_url"].value<std::string>();
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_local_remote_url(std::string_view url) { return url.starts_with("grpc://127.0.0.1:"); }

bool project_has_remote(const std::filesystem::path& project) {
  auto url = read_remote_url(project);
  return url && !is_local_remote_url(*url);
}

}  // namespace corvane
