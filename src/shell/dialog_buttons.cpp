/*
 * Builds the button texts for message and file dialogs from the page's call. Both builders pick
 * one label table by language, and only the labels change with it: the answers stay the same words
 * in either language.
 */
#include "shell/dialog_buttons.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

struct Labels {
  const char* ok;
  const char* cancel;
  const char* yes;
  const char* no;
  const char* save;
  const char* open;
};

// Japanese desktops put the mnemonic after the word, in parentheses.
constexpr Labels english{"_OK", "_Cancel", "_Yes", "_No", "_Save", "_Open"};
constexpr Labels japanese{"_OK", "キャンセル(_C)", "はい(_Y)", "いいえ(_N)", "保存(_S)", "開く(_O)"};

// The tables have static storage, so the returned reference stays valid. "ja-JP" picks japanese;
// "JA", a non-string or no language picks english.
const Labels& labels_for(const nlohmann::json& args) {
  auto language = args.find("language");
  bool ja = language != args.end() && language->is_string() && language->get<std::string>().starts_with("ja");
  return ja ? japanese : english;
}

}  // namespace

std::vector<DialogButton> message_dialog_buttons(const nlohmann::json& args) {
  const Labels& labels = labels_for(args);
  auto buttons = args.find("buttons");
  // The names are compared exactly, so "yesno" ends at the last return with a single Ok button.
  std::string set = buttons != args.end() && buttons->is_string() ? buttons->get<std::string>() : "Ok";
  if (set == "OkCancel") return {{labels.ok, "Ok"}, {labels.cancel, "Cancel"}};
  if (set == "YesNo") return {{labels.yes, "Yes"}, {labels.no, "No"}};
  if (set == "YesNoCancel") return {{labels.yes, "Yes"}, {labels.no, "No"}, {labels.cancel, "Cancel"}};
  return {{labels.ok, "Ok"}};
}

FileDialogButtons file_dialog_buttons(bool save, const nlohmann::json& args) {
  const Labels& labels = labels_for(args);
  return {labels.cancel, save ? labels.save : labels.open};
}

}  // namespace corvane
