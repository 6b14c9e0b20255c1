#include "shell/gtk/gtk_dialogs.hpp"

#include "shell/dialog_buttons.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane {
namespace {

using Json = nlohmann::json;

std::optional<std::string> test_answer(const GtkShell& shell, const char* variable) {
  if (!shell.test_hooks().enabled) return std::nullopt;
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The test hooks' answer to the next file dialog: the paths of
// CORVANE_TEST_DIALOG_PATH, one a line, in turn; the last answers every later one.
std::optional<std::string> next_test_path(const GtkShell& shell) {
  auto paths = test_answer(shell, "CORVANE_TEST_DIALOG_PATH");
  if (!paths) return std::nullopt;
  static std::size_t asked = 0;  // file dialogs are shown on the main thread only
  std::size_t line = 0, start = 0;
  for (std::size_t end; (end = paths->find('\n', start)) != std::string::npos && line < asked; start = end + 1) ++line;
  ++asked;
  return paths->substr(start, paths->find('\n', start) - start);
}

GtkMessageType message_type(const Json& args) {
  std::string kind = args.value("kind", "info");
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct PendingPageDialog {
  PageReply reply;
  std::vector<DialogButton> buttons;
  bool file_dialog = false;
  std::string typed_folder;  // chosen by Return in a folder chooser's location field
};

// The response of a folder chooser closed on a typed folder: not one the
// toolkit's own dialog acts on.
constexpr gint kTypedFolderChosen = 1;

void on_page_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingPageDialog> pending(static_cast<PendingPageDialog*>(data));
  Json answer = nullptr;
  if (pending->file_dialog) {
    if (response == kTypedFolderChosen) {
      answer = pending->typed_folder;
    } else if (response == GTK_RESPONSE_ACCEPT) {
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (file) answer = std::string(file);
      g_free(file);
    }
  } else if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons.size()) {
    answer = pending->buttons[response].answer;
  } else {
    // Closed without a choice: the last button is the declining one.
    answer = pending->buttons.back().answer;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->reply(answer);
}

std::optional<std::string> run_native_dialog(const DialogRequest& request) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), 0);
  if (request.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(), 1);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response == 0) return request.confirm_label;
  if (response == 1) return request.cancel_label;
  return std::nullopt;
}

// The folder the location entry's text names: a path, "~" or a URI as is,
// anything else inside the folder shown.
GFile* typed_location(GtkFileChooser* chooser, const char* text) {
  if (text[0] == '/' || text[0] == '~' || std::strstr(text, "://")) return g_file_parse_name(text);
  GFile* shown = gtk_file_chooser_get_current_folder_file(chooser);
  if (!shown) return nullptr;
  GFile* file = g_file_resolve_relative_path(shown, text);
  g_object_unref(shown);
  return file;
}

// Return in a folder chooser's location field chooses the folder typed
// there. The toolkit would not: it stays put when its view of recent files
// left the button greyed, goes into a folder when completion added a slash,
// chooses the sub-folder its completion suggests, and makes a folder the
// text names but does not exist and chooses that, so the page would keep a
// history where a slip of the keys made a folder.
// Text naming no folder rings the bell and leaves the picker as it was.
gboolean on_folder_chooser_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter)
    return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!focus || std::strcmp(G_OBJECT_TYPE_NAME(focus), "GtkFileChooserEntry") != 0) return FALSE;
  std::string text = gtk_entry_get_text(GTK_ENTRY(focus));
  // A selected tail is the field's completion, a suggestion the user did not type.
  gint start = 0, end = 0;
  if (gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), &start, &end) && start > 0 &&
      end == g_utf8_strlen(text.c_str(), -1))
    text.resize(g_utf8_offset_to_pointer(text.c_str(), start) - text.c_str());
  if (text.empty()) return FALSE;  // the folder shown is chosen, as with the button
  GFile* typed = typed_location(GTK_FILE_CHOOSER(dialog), text.c_str());
  char* path = typed && g_file_query_file_type(typed, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY
                   ? g_file_get_path(typed)
                   : nullptr;
  if (typed) g_object_unref(typed);
  if (!path) {
    gtk_widget_error_bell(focus);
    return TRUE;
  }
  static_cast<PendingPageDialog*>(data)->typed_folder = path;
  g_free(path);
  gtk_dialog_response(GTK_DIALOG(dialog), kTypedFolderChosen);
  return TRUE;
}

// Under the test hooks: each folder a file dialog shows, as a line on stdout.
void report_folder_shown(GtkFileChooser* chooser, gpointer) {
  char* folder = gtk_file_chooser_get_current_folder(chooser);
  std::printf("file-dialog folder %s\n", folder ? folder : "");
  std::fflush(stdout);
  g_free(folder);
}

void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& entry : filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", "").c_str());
    for (const auto& extension : entry.value("extensions", Json::array()))
      if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

DialogPresenter gtk_dialog_presenter(GtkShell& shell) {
  return [&shell](const DialogRequest& request) -> std::optional<std::string> {
    if (auto button = test_answer(shell, "CORVANE_TEST_DIALOG_BUTTON"))
      return *button == "cancel" ? request.cancel_label : std::optional<std::string>(request.confirm_label);
    return call_on_main([&] { return run_native_dialog(request); });
  };
}

void show_page_message(GtkShell& shell, GtkWindow* parent, const Json& args, PageReply reply) {
  auto buttons = message_dialog_buttons(args);
  if (auto button = test_answer(shell, "CORVANE_TEST_DIALOG_BUTTON")) {
    reply(Json(*button == "cancel" ? buttons.back().answer : buttons.front().answer));
    return;
  }
  std::string message = args.value("message", "");
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(args), GTK_BUTTONS_NONE, "%s", message.c_str());
  if (auto title = args.find("title"); title != args.end() && title->is_string())
    gtk_window_set_title(GTK_WINDOW(dialog), title->get<std::string>().c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].label.c_str(), static_cast<gint>(i));
  auto* pending = new PendingPageDialog{std::move(reply), std::move(buttons), false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_page_dialog_response), pending);
  gtk_widget_show_all(dialog);
}

void show_page_file_dialog(GtkShell& shell, GtkWindow* parent, bool save, const Json& args, PageReply reply) {
  Json options = args.value("options", Json::object());
  if (auto path = next_test_path(shell)) {
    reply(path->empty() ? Json(nullptr) : Json(*path));
    return;
  }
  bool directory = options.value("directory", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.value("title", save ? "保存" : "開く");
  auto labels = file_dialog_buttons(save, args);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, labels.cancel.c_str(),
                                                  GTK_RESPONSE_CANCEL, labels.accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.value("filters", Json::array()));
  if (auto default_path = options.find("defaultPath"); default_path != options.end() && default_path->is_string()) {
    std::filesystem::path path = default_path->get<std::string>();
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (save && path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }
  auto* pending = new PendingPageDialog{std::move(reply), {}, true};
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_folder_chooser_key), pending);
  if (shell.test_hooks().enabled)
    g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(report_folder_shown), nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_page_dialog_response), pending);
  gtk_widget_show_all(dialog);
}

}  // namespace corvane
