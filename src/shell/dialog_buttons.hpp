#pragma once
// The buttons of the dialogs the page asks the shell for. The page names the
// set and its answers; the shell labels the buttons in the page's interface
// language, since the toolkit's own stock labels follow the system's locale,
// which is often not the language the user picked in the app.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace corvane {

struct DialogButton {
  std::string label;   // with a mnemonic
  std::string answer;  // what the page receives: "Ok", "Cancel", "Yes" or "No"
  bool operator==(const DialogButton&) const = default;
};

// From the page's dialog call: its `buttons` is "Ok", "OkCancel", "YesNo" or
// "YesNoCancel" (anything else is "Ok"), and the declining button is last.
// Its `language` is the interface language: Japanese when it begins with
// "ja", English otherwise (and when the call names none).
std::vector<DialogButton> message_dialog_buttons(const nlohmann::json& args);

struct FileDialogButtons {
  std::string cancel;
  std::string accept;  // "Save" or "Open"
  bool operator==(const FileDialogButtons&) const = default;
};
FileDialogButtons file_dialog_buttons(bool save, const nlohmann::json& args);

}  // namespace corvane
