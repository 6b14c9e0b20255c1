#pragma once
// Dialogs shown with GTK: the message dialogs of native work (the dialog
// interface of dialogs.hpp) and the page's message, open and save dialogs.
// Under the test hooks, CORVANE_TEST_DIALOG_BUTTON ("confirm" or "cancel")
// and CORVANE_TEST_DIALOG_PATH (paths one a line, taken in turn) answer them
// without showing anything; without the latter a file dialog is shown and
// says on stdout which folder it shows ("file-dialog folder <path>").

#include "core/dialogs.hpp"
#include "shell/gtk/bridge.hpp"

#include <gtk/gtk.h>

namespace corvane {

class GtkShell;

// Shows the dialog on the main thread and blocks the calling thread only.
DialogPresenter gtk_dialog_presenter(GtkShell& shell);

// Main thread; the answer comes when the user has chosen.
void show_page_message(GtkShell& shell, GtkWindow* parent, const nlohmann::json& args, PageReply reply);
void show_page_file_dialog(GtkShell& shell, GtkWindow* parent, bool save, const nlohmann::json& args,
                           PageReply reply);

}  // namespace corvane
