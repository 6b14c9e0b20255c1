// corvane: the application. It takes no command-line options.

#include "core/freed_memory.hpp"
#include "core/process_limits.hpp"
#include "shell/gtk/desktop_app.hpp"

#include <cstdlib>

int main(int, char** argv) {
  corvane::configure_process_heap();
  corvane::raise_descriptor_limit();
  int status = corvane::run_desktop_app(argv[0], {});
  // Threads that outlasted the quitting's patience live as long as the
  // process; ending without destructors keeps them from torn-down state.
  std::_Exit(status);
}
