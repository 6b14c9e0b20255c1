#pragma once
// The start of `corvane`: one GtkApplication per user session. A second
// launch only brings the first one's main window back; it reads and writes
// nothing of the application's data.

#include "shell/gtk/gtk_shell.hpp"

namespace corvane {

// Runs until the application quits; answers the process's exit status.
int run_desktop_app(const char* program, TestHooks hooks);

// The hooks of the GUI test program, read from CORVANE_TEST_SCRIPT (a file
// of page script) and CORVANE_TEST_SHOTS (a folder for screenshots).
TestHooks test_hooks_from_environment();

}  // namespace corvane
