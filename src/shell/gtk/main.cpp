// corvane: the application. It takes no command-line options.

#include "shell/gtk/desktop_app.hpp"

#include <cstdlib>

int main(int, char** argv) {
  int status = corvane::run_desktop_app(argv[0], {});
  // Background threads of the setup step live as long as the process; ending
  // here without static destructors keeps them from touching torn-down state.
  std::_Exit(status);
}
