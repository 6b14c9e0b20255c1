// corvane: the application. It takes no command-line options.

#include "app_paths.hpp"
#include "app_setup.hpp"
#include "instance_lock.hpp"
#include "log.hpp"
#include "panic.hpp"

#include <cstdio>
#include <cstdlib>

using namespace corvane;

int main() {
  install_panic_hook();
  auto paths = resolve_app_paths();
  if (!paths) panic(paths.error());
  log::install({.file = log_file_path(*paths), .to_stdout = true});
  // `lock` stays in scope until the process ends, so it covers the setup and everything App does.
  auto lock = acquire_instance_lock(paths->data_dir);
  if (!lock) {
    std::fprintf(stderr, "corvane: %s\n", lock.error().c_str());
    return 1;
  }
  App app(*paths, nullptr);
  if (auto setup = run_app_setup(app); !setup) panic(setup.error());
  std::fflush(nullptr);
  // Runs no destructors and need not write out buffered output, so the flush before it has to
  // stay.
  std::_Exit(0);
}
