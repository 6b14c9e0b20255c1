/*
 * Answers the shell calls a page makes by matching the call's name and passing its JSON arguments
 * to a small handler. Handlers return a value or an error, and handle_shell_call sends either
 * through the reply at its end, so a handler never touches the reply itself. Dialogs take the
 * reply over instead, and closing a window answers before it acts. Listeners live in the calling
 * window's own record, while emitted events go out through the shell.
 */
#include "shell/gtk/shell_calls.hpp"

#include "core/log.hpp"
#include "shell/capabilities.hpp"
#include "shell/gtk/desktop_opener.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// A key that is absent and one whose value is not a string look the same to the caller.
std::optional<std::string> string_member(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ErrorOr<std::string> required_string(const Json& args, std::string_view key) {
  auto value = string_member(args, key);
  if (!value) return fail_without_code(fmt::format("missing required key {}", key));
  return *value;
}

// The page names its levels as words or the numbers 1 (trace) to 5 (error).
log::Level page_log_level(const Json& level) {
  // Integers outside the range are clamped by the comparisons: 9 counts as error, while 2, 1 and 0
  // all become debug.
  if (level.is_number_integer()) {
    int number = level.get<int>();
    return number >= 5 ? log::Level::Error : number == 4 ? log::Level::Warn : number == 3 ? log::Level::Info
                                                                                          : log::Level::Debug;
  }
  // Anything neither integer nor string, such as 3.0 or null, is treated as the word "error", and
  // so is an unknown word, so an odd level makes a line more prominent instead of hiding it.
  std::string word = level.is_string() ? level.get<std::string>() : "error";
  if (word == "warn") return log::Level::Warn;
  if (word == "info") return log::Level::Info;
  if (word == "debug" || word == "trace") return log::Level::Debug;
  return log::Level::Error;
}

ErrorOr<Json> listen(GtkShell& shell, ShellWindow& window, const Json& args) {
  auto event = TRY(required_string(args, "event"));
  auto handler = args.find("handler");
  // JSON parsing stores a non-negative whole number as unsigned, so a negative, fractional or
  // quoted handler id is refused here.
  if (handler == args.end() || !handler->is_number_unsigned()) return fail_without_code("missing required key handler");
  return Json(shell.add_listener(window, {event, handler->get<std::uint64_t>()}));
}

ErrorOr<Json> unlisten(ShellWindow& window, const Json& args) {
  auto id = args.find("eventId");
  // An unknown or malformed id removes nothing and still gets a null answer, so unlistening twice
  // is harmless.
  if (id != args.end() && id->is_number_unsigned()) window.listeners.erase(id->get<std::uint64_t>());
  return Json(nullptr);
}

ErrorOr<Json> emit(GtkShell& shell, const Json& args, bool targeted) {
  auto event = TRY(required_string(args, "event"));
  // value() throws on JSON that is not an object; required_string has already failed for such
  // args, so it must stay first.
  Json payload = args.value("payload", Json(nullptr));
  if (!targeted) {
    shell.deliver(nullptr, event, payload);
    return Json(nullptr);
  }
  auto target = args.find("target");
  std::optional<std::string> label;
  // The target is either a plain label, "main", or an object holding one, {"label": "main"}. Any
  // other shape leaves the label unset and fails below.
  if (target != args.end() && target->is_string()) label = target->get<std::string>();
  if (target != args.end() && target->is_object()) label = string_member(*target, "label");
  if (!label) return fail_without_code("missing required key target");
  // A label with no open window is not an error: the event is dropped and the page still gets
  // null.
  if (ShellWindow* window = shell.find_window(*label)) shell.deliver(window, event, payload);
  return Json(nullptr);
}

ErrorOr<Json> log_line(const Json& args) {
  auto message = TRY(required_string(args, "message"));
  auto level = page_log_level(args.value("level", Json("error")));
  if (log::enabled(level, "webview")) log::record(level, "webview", message);
  return Json(nullptr);
}

ErrorOr<Json> open_url(const Json& args) {
  auto url = TRY(required_string(args, "url"));
  // The check comes before open_uri, so a refused address never reaches the desktop.
  if (!opener_url_allowed(url)) return fail_without_code(fmt::format("Not allowed to open url {}", url));
  TRY(open_uri(url));
  return Json(nullptr);
}

ErrorOr<Json> reveal_item(const Json& args) {
  auto path = TRY(required_string(args, "path"));
  TRY(reveal_item_in_folder(path));
  return Json(nullptr);
}

}  // namespace

void handle_shell_call(GtkShell& shell, ShellWindow& window, const std::string& call, const Json& args,
                       PageReply reply) {
  // The dialog functions own the reply from here on; returning at once keeps the shared reply at
  // the end from using a moved-from callback.
  if (call == "plugin:dialog|message") return show_page_message(shell, window.window, args, std::move(reply));
  if (call == "plugin:dialog|open") return show_page_file_dialog(shell, window.window, false, args, std::move(reply));
  if (call == "plugin:dialog|save") return show_page_file_dialog(shell, window.window, true, args, std::move(reply));

  // This failure stands as the answer when no branch below matches the name.
  ErrorOr<Json> result = fail_without_code(fmt::format("{} is not available in this shell", call));
  if (call == "plugin:event|listen") result = listen(shell, window, args);
  else if (call == "plugin:event|unlisten") result = unlisten(window, args);
  else if (call == "plugin:event|emit") result = emit(shell, args, false);
  else if (call == "plugin:event|emit_to") result = emit(shell, args, true);
  else if (call == "plugin:log|log") result = log_line(args);
  else if (call == "plugin:opener|open_url") result = open_url(args);
  else if (call == "plugin:opener|reveal_item_in_dir") result = reveal_item(args);
  else if (call == "plugin:window|title") result = Json(gtk_window_get_title(window.window) ? gtk_window_get_title(window.window) : "");
  else if (call == "plugin:window|set_title") {
    // TRY cannot be used here because this function returns nothing; the error has to travel to
    // the page through the reply.
    auto title = required_string(args, "value");
    if (title) {
      gtk_window_set_title(window.window, title->c_str());
      result = Json(nullptr);
    } else {
      result = fail(title.error());
    }
  } else if (call == "plugin:window|close") {
    // Answered first: the page goes with its window.
    reply(Json(nullptr));
    gtk_window_close(window.window);
    return;
  }
  reply(std::move(result));
}

}  // namespace corvane
