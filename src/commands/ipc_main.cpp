// corvane-ipc: the headless command runner (see ipc_runner.hpp).

#include "commands/app_setup.hpp"
#include "core/app_paths.hpp"
#include "core/dialogs.hpp"
#include "core/freed_memory.hpp"
#include "core/instance_lock.hpp"
#include "core/ipc_runner.hpp"
#include "core/keychain.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/process_limits.hpp"
#include "shell/close_exit.hpp"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace corvane;

namespace {

// SIGTERM (the session ending, `kill`) and SIGINT (the terminal's Ctrl+C)
// are only noted here; the session's loop reads the note and quits in order.
int signal_note = -1;

extern "C" void note_signal(int) {
  int saved = errno;
  std::uint64_t one = 1;
  (void)!::write(signal_note, &one, sizeof one);
  errno = saved;
}

bool note_quitting_signals() {
  signal_note = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_note < 0) return false;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

std::FILE* protocol_stream() {
  std::fflush(stdout);
  // Close-on-exec, like every descriptor of the process: a child that held
  // the protocol would keep the reader from seeing its end.
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return ::fdopen(fd, "w");
}

}  // namespace

int main() {
  configure_process_heap();
  raise_descriptor_limit();
  install_panic_hook();
  auto paths = resolve_app_paths();
  if (!paths) {
    std::fprintf(stderr, "corvane-ipc: %s\n", paths.error().text().c_str());
    return 1;
  }
  // Standard output carries the protocol; records go to the file and stderr.
  log::install({.file = log_file_path(*paths), .to_stdout = false, .to_stderr = true});
  auto lock = acquire_instance_lock(paths->data_dir);
  if (!lock) {
    std::fprintf(stderr, "corvane-ipc: %s\n", lock.error().text().c_str());
    return 1;
  }
  // The protocol gets a descriptor of its own; whatever else writes to
  // standard output (a plugin guest, a library) lands on standard error.
  std::FILE* protocol = protocol_stream();
  if (!protocol) {
    std::fprintf(stderr, "corvane-ipc: cannot set up the output channel\n");
    return 1;
  }
  // Before the setup step: a signal that comes while it runs is acted on
  // once the session starts.
  if (!note_quitting_signals()) {
    std::fprintf(stderr, "corvane-ipc: cannot watch for the signals that end it\n");
    return 1;
  }
  auto printer = std::make_shared<IpcEventPrinter>(protocol);
  // Scripted runs go through dialogs with their confirming choice.
  set_dialog_presenter(scripted_dialog_presenter([printer](const nlohmann::json& line) { printer->print_line(line); }));
  App app(*paths, printer);
  // Secrets of a headless session live only as long as the process.
  app.manage<Keychain>(std::make_shared<MemoryKeychain>());
  if (auto setup = run_app_setup(app); !setup) panic(setup.error().text());
  if (run_ipc_session(app, *printer, STDIN_FILENO, signal_note) == SessionEnd::stop_requested) quit_on_signal(app);
  if (auto left = app.threads().quit(quit_patience); !left.empty())
    log::warn("corvane", "quitting while still running: {}", fmt::join(left, ", "));
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit passes over the leak checker's exit hook: a sanitized build checks
  // here, and a leak ends the session with the checker's failing status.
  __lsan_do_leak_check();
#endif
  // Threads that outlasted the patience live as long as the process; ending
  // here without destructors keeps them from touching torn-down state.
  std::_Exit(0);
}
