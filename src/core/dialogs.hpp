#pragma once
// The message dialogs that native work shows the user (the first-recording
// confirmation, the disk-space notice). The shell installs a presenter that
// shows real windows; the headless runner installs one that answers with the
// confirming choice; tests install their own. Showing blocks only the
// calling thread.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace corvane {

struct DialogRequest {
  std::string title;
  std::string message;
  std::string confirm_label;                // the confirming button (the only one of a notice)
  std::optional<std::string> cancel_label;  // none for a notice
};

// The label of the button chosen, or none when the dialog was closed.
using DialogPresenter = std::function<std::optional<std::string>(const DialogRequest&)>;

// Replaces the presenter; an empty one restores the default, which shows
// nothing and answers as if the dialog was closed.
void set_dialog_presenter(DialogPresenter presenter);

std::optional<std::string> show_dialog(const DialogRequest& request);

// Answers every dialog with its confirming choice (with its cancel choice
// when CORVANE_IPC_DIALOG is "decline") and reports each as
// {"dialog": <title>, "answer": <choice>} through `print`.
DialogPresenter scripted_dialog_presenter(std::function<void(const nlohmann::json&)> print);

}  // namespace corvane
