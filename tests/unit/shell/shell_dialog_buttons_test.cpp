/*
 * Checks which buttons a message or file dialog gets for a set of call arguments. The labels
 * follow the language, while the answer paired with each label stays the same English word, so the
 * calling page can compare answers without knowing the language. Missing or unusable arguments
 * lead to defaults, not errors.
 */
#include "shell/dialog_buttons.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace corvane {
namespace {

using Json = nlohmann::json;

struct LabelCase {
  Json args;
  std::vector<DialogButton> buttons;
};

TEST(ShellDialogButtons, MessageButtonsAreLabelledInTheInterfaceLanguageAndKeepTheirAnswers) {
  // Regional tags such as ja-JP and en-US count as their base language. A value of the wrong type,
  // such as an object for buttons or 7 for language, is treated like one that is missing or
  // unknown.
  const std::vector<LabelCase> cases = {
      {{{"buttons", "OkCancel"}, {"language", "ja"}}, {{"_OK", "Ok"}, {"キャンセル(_C)", "Cancel"}}},
      {{{"buttons", "YesNo"}, {"language", "ja-JP"}}, {{"はい(_Y)", "Yes"}, {"いいえ(_N)", "No"}}},
      {{{"buttons", "YesNoCancel"}, {"language", "ja"}},
       {{"はい(_Y)", "Yes"}, {"いいえ(_N)", "No"}, {"キャンセル(_C)", "Cancel"}}},
      {{{"buttons", "OkCancel"}, {"language", "en"}}, {{"_OK", "Ok"}, {"_Cancel", "Cancel"}}},
      {{{"buttons", "YesNo"}, {"language", "en-US"}}, {{"_Yes", "Yes"}, {"_No", "No"}}},
      // A notice, and sets the shell does not know, have the one button.
      {{{"message", "x"}, {"language", "ja"}}, {{"_OK", "Ok"}}},
      {{{"buttons", Json::object()}, {"language", "ja"}}, {{"_OK", "Ok"}}},
      // A call that names no language, or one the app has no texts in, is English.
      {{{"buttons", "OkCancel"}}, {{"_OK", "Ok"}, {"_Cancel", "Cancel"}}},
      {{{"buttons", "OkCancel"}, {"language", "de"}}, {{"_OK", "Ok"}, {"_Cancel", "Cancel"}}},
      {{{"buttons", "OkCancel"}, {"language", 7}}, {{"_OK", "Ok"}, {"_Cancel", "Cancel"}}},
  };
  for (const auto& [args, buttons] : cases) EXPECT_EQ(message_dialog_buttons(args), buttons) << args.dump();
}

TEST(ShellDialogButtons, FileDialogButtonsFollowTheLanguageToo) {
  // The first argument chooses between saving and opening. The cancel label comes first in the
  // pair and does not depend on that choice.
  EXPECT_EQ(file_dialog_buttons(true, {{"language", "ja"}}), (FileDialogButtons{"キャンセル(_C)", "保存(_S)"}));
  EXPECT_EQ(file_dialog_buttons(false, {{"language", "ja"}}), (FileDialogButtons{"キャンセル(_C)", "開く(_O)"}));
  EXPECT_EQ(file_dialog_buttons(true, {{"language", "en"}}), (FileDialogButtons{"_Cancel", "_Save"}));
  EXPECT_EQ(file_dialog_buttons(false, Json::object()), (FileDialogButtons{"_Cancel", "_Open"}));
}

}  // namespace
}  // namespace corvane
