#pragma once
// The shell's own calls that the page makes ("plugin:<module>|<command>"),
// after the capability check: events, logging, dialogs, the window's title
// and close, and the opener.

#include "shell/gtk/bridge.hpp"

#include <string>

namespace corvane {

class GtkShell;
struct ShellWindow;

// Main thread. Answers every call exactly once.
void handle_shell_call(GtkShell& shell, ShellWindow& window, const std::string& call, const nlohmann::json& args,
                       PageReply reply);

}  // namespace corvane
