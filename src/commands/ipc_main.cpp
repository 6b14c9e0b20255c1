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

#include <unistd.h>

#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace corvane;

namespace {

std::FILE* protocol_stream() {
  std::fflush(stdout);
  int fd = ::dup(STDOUT_FILENO);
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
    std::fprintf(stderr, "corvane-ipc: %s\n", paths.error().c_str());
    return 1;
  }
  // Standard output carries the protocol; records go to the file and stderr.
  log::install({.file = log_file_path(*paths), .to_stdout = false, .to_stderr = true});
  auto lock = acquire_instance_lock(paths->data_dir);
  if (!lock) {
    std::fprintf(stderr, "corvane-ipc: %s\n", lock.error().c_str());
    return 1;
  }
  // The protocol gets a descriptor of its own; whatever else writes to
  // standard output (a plugin guest, a library) lands on standard error.
  std::FILE* protocol = protocol_stream();
  if (!protocol) {
    std::fprintf(stderr, "corvane-ipc: cannot set up the output channel\n");
    return 1;
  }
  auto printer = std::make_shared<IpcEventPrinter>(protocol);
  // Scripted runs go through dialogs with their confirming choice.
  set_dialog_presenter(scripted_dialog_presenter([printer](const nlohmann::json& line) { printer->print_line(line); }));
  App app(*paths, printer);
  // Secrets of a headless session live only as long as the process.
  app.manage<Keychain>(std::make_shared<MemoryKeychain>());
  if (auto setup = run_app_setup(app); !setup) panic(setup.error());
  int status = run_ipc_session(app, *printer, std::cin);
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
  std::_Exit(status);
}
