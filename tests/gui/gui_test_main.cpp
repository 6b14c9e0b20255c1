// corvane-gui-test: `corvane` with the test hooks switched on (an extra page
// script, screenshots, scripted dialog answers). Never shipped.

#include "shell/gtk/desktop_app.hpp"

#include <cstdlib>

int main(int, char** argv) {
  int status = corvane::run_desktop_app(argv[0], corvane::test_hooks_from_environment());
  std::_Exit(status);
}
