// corvane-ipc: the headless command runner (see ipc_runner.hpp).

#include "app_paths.hpp"
#include "app_setup.hpp"
#include "dialogs.hpp"
#include "instance_lock.hpp"
#include "ipc_runner.hpp"
#include "log.hpp"
#include "panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

using namespace corvane;

int main() {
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
  auto printer = std::make_shared<IpcEventPrinter>(stdout);
  // Scripted runs go through dialogs with their confirming choice.
  set_dialog_presenter(scripted_dialog_presenter([printer](const nlohmann::json& line) { printer->print_line(line); }));
  App app(*paths, printer);
  if (auto setup = run_app_setup(app); !setup) panic(setup.error());
  int status = run_ipc_session(app, *printer, std::cin);
  std::fflush(nullptr);
  // Background threads of the setup step live as long as the process; ending
  // here without static destructors keeps them from touching torn-down state.
  std::_Exit(status);
}
