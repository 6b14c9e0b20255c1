/*
 * Holds one process-wide presenter behind a mutex and passes each dialog request to the one
 * installed at that moment.
 */
#include "core/dialogs.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace corvane {
namespace {

std::mutex presenter_lock;
DialogPresenter& presenter() {
  static DialogPresenter instance;
  return instance;
}

}  // namespace

void set_dialog_presenter(DialogPresenter next) {
  std::lock_guard lock(presenter_lock);
  presenter() = std::move(next);
}

std::optional<std::string> show_dialog(const DialogRequest& request) {
  DialogPresenter current;
  {
    std::lock_guard lock(presenter_lock);
    // Copied so the call below runs unlocked: a dialog left open would otherwise block every other
    // caller, and a presenter that replaces itself would deadlock.
    current = presenter();
  }
  if (!current) return std::nullopt;
  return current(request);
}

DialogPresenter scripted_dialog_presenter(std::function<void(const nlohmann::json&)> print) {
  return [print = std::move(print)](const DialogRequest& request) -> std::optional<std::string> {
    const char* mode = std::getenv("CORVANE_IPC_DIALOG");
    bool decline = mode && std::string_view(mode) == "decline";
    // A notice has no cancel label, so even under "decline" it gets its confirm label.
    std::string answer = decline && request.cancel_label ? *request.cancel_label : request.confirm_label;
    print(nlohmann::json{{"dialog", request.title}, {"answer", answer}});
    return answer;
  };
}

}  // namespace corvane
