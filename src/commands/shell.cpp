// Command bodies of the desktop shell: the secondary windows, opening
// folders and files, the edition, the tray settings, the close settings and
// quitting, and launch at login.

#include "core/desktop_shell.hpp"
#include "core/dispatcher.hpp"
#include "core/opener.hpp"
#include "core/path_safety.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "shell/autostart.hpp"
#include "shell/build_info.hpp"
#include "shell/close_exit.hpp"
#include "shell/page_theme.hpp"
#include "shell/tray_tooltip.hpp"
#include "shell/window_labels.hpp"
#include "zarn_client/client_state.hpp"

#include <algorithm>

namespace corvane {
namespace {

using nlohmann::json;

// Turns the missing shell of a windowless process into an error, for commands that cannot work
// without one. The tray getters call desktop_shell directly, because there a missing shell simply
// means false.
ErrorOr<std::shared_ptr<DesktopShell>> required_shell(const CommandCall& call) {
  auto shell = desktop_shell(call.app());
  if (!shell) return fail(codes::shell_unavailable, "this process shows no windows");
  return shell;
}

// Returns a copy of the path, so callers need not hold on to the Settings state.
ErrorOr<std::filesystem::path> settings_path(const CommandCall& call) {
  return TRY(call.state<Settings>("settings"))->path();
}

// An existing window is only brought forward: it keeps its title and the
// global it was made with.
ErrorOr<json> open_or_bring_forward(DesktopShell& shell, const WindowSpec& spec, BringForward steps) {
  // A false result means no window has this label, and only then is one made from the spec.
  if (!shell.bring_forward(spec.label, steps)) TRY(shell.create_window(spec));
  return json(nullptr);
}

ErrorOr<json> open_savepoint_window(const CommandCall& call) {
  auto label = TRY(call.arg<std::string>("label"));
  auto kind = TRY(call.arg<std::string>("kind"));
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(call.arg<std::string>("hash"));
  auto shell = TRY(required_shell(call));
  // The label comes from the caller, so it is checked against the kind and the hash first. The
  // spec is built from the checked value, not from the argument.
  auto checked = TRY(checked_savepoint_label(label, kind, hash));
  return open_or_bring_forward(*shell, savepoint_window_spec(checked, hash, kind, project_path), {});
}

// Handles an open window and a new one differently, because a running page must be told of the tab
// while a new one gets it through its spec. An empty tab does not stop the window from opening.
ErrorOr<json> open_settings_window(const CommandCall& call) {
  auto tab = accepted_settings_tab(TRY(call.optional_arg<std::string>("tab")));
  auto title = TRY(call.arg<std::string>("title"));
  auto shell = TRY(required_shell(call));
  if (shell->has_window(settings_window_label)) {
    if (tab) {
      // Kept before the event goes out: the page answers the event by asking for the tab, and in
      // the reverse order it could ask too early and get null.
      keep_settings_tab(*tab);
      shell->emit_to(settings_window_label, "corvane://settings-select-tab", json(*tab));
    }
    // Reached without a tab as well, and then the window comes forward with the page it already
    // shows.
    shell->bring_forward(settings_window_label, {.unminimize = true, .focus = true});
    return json(nullptr);
  }
  // A tab kept for an earlier window may never have been taken. Dropping it stops the new page
  // from being switched away from the tab in its spec.
  drop_settings_tab();
  return open_or_bring_forward(*shell, settings_window_spec(std::move(title), tab),
                               {.unminimize = true, .focus = true});
}

// The settings page asks once it listens for tab events, and again on each
// event, so a tab sent before it listened still arrives and none is shown twice.
ErrorOr<json> take_settings_tab_command(const CommandCall&) {
  auto tab = take_settings_tab();
  return tab ? json(*tab) : json(nullptr);
}

// The title is moved into the spec, so it must not be read after this call.
ErrorOr<json> open_folder_settings_window(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto title = TRY(call.arg<std::string>("title"));
  auto shell = TRY(required_shell(call));
  return open_or_bring_forward(*shell, folder_settings_window_spec(std::move(title), project_path), {});
}

// Asks for show and focus where the settings window asks for unminimize and focus; the steps
// matter only if the window already exists.
ErrorOr<json> open_cloud_app_data_window(const CommandCall& call) {
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto title = TRY(call.arg<std::string>("title"));
  auto shell = TRY(required_shell(call));
  return open_or_bring_forward(*shell, app_data_window_spec(std::move(title), plugin_name),
                               {.show = true, .focus = true});
}

// Takes no project or run: the window is opened from its title alone.
ErrorOr<json> open_cloud_backup_progress(const CommandCall& call) {
  auto title = TRY(call.arg<std::string>("title"));
  auto shell = TRY(required_shell(call));
  return open_or_bring_forward(*shell, backup_progress_window_spec(std::move(title)), {.show = true, .focus = true});
}

ErrorOr<json> open_log_folder(const CommandCall& call) {
  auto opener = TRY(app_opener(call.app()));
  const auto& folder = call.app().paths().log_dir;
  std::error_code ec;
  // Makes the folder if it is missing, so the opener has something to open. An existing folder is
  // no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail_without_code(ec.message());
  TRY(opener->open_path(folder));
  return json(nullptr);
}

// Only the folder of an open project, and only while it is a folder: the
// default handler would run an executable or a launcher file.
ErrorOr<json> open_project_folder(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Both failures below answer with this one error, so the lookup's own error does not reach the
  // caller.
  auto not_open = [&] { return fail(codes::no_project, fmt::format("{} is not an open project", project_path)); };
  auto project = lookup_open_project(*client, project_path);
  if (!project) return not_open();
  std::error_code ec;
  // With the error code passed in, a missing or unreadable path gives false instead of throwing,
  // and is answered like a project that is not open.
  if (!std::filesystem::is_directory(project->path, ec)) return not_open();
  auto opener = TRY(app_opener(call.app()));
  TRY(opener->open_path(project->path));
  return json(nullptr);
}

ErrorOr<json> reveal_file_in_explorer(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Copies the path out, because the looked-up project is a temporary that ends with this
  // statement.
  std::string folder = TRY(lookup_open_project(*client, project_path)).path;
  auto target = TRY(resolve_in_project(folder, path));
  std::error_code ec;
  // canonical needs the target to exist, so a file deleted in the meantime gives an error here and
  // the opener is not called.
  auto real = std::filesystem::canonical(target, ec);
  if (ec) return fail_without_code(ec.message());
  auto opener = TRY(app_opener(call.app()));
  TRY(opener->reveal_path(real));
  return json(nullptr);
}

// Reads values of the build, so it needs neither settings nor a shell.
ErrorOr<json> get_edition(const CommandCall&) {
  auto info = build_edition();
  return json{{"edition", info.edition}, {"commit", info.commit}};
}

// The theme goes to the data folder, not through the settings file, and a failure to store it is
// reported to the caller.
ErrorOr<json> remember_page_theme_command(const CommandCall& call) {
  auto theme = TRY(call.arg<std::string>("theme"));
  TRY(remember_page_theme(call.app().paths().data_dir, theme));
  return json(nullptr);
}

ErrorOr<json> refresh_tray_tooltip(const CommandCall& call) {
  refresh_tray(call.app());
  return json(nullptr);
}

// Without a tray on this desktop the setting cannot be in force, so the
// close dialog offers no minimising.
ErrorOr<json> get_tray_enabled(const CommandCall& call) {
  // Fetched before the shell is looked at, so missing settings are an error even in a process
  // without windows.
  auto path = TRY(settings_path(call));
  auto shell = desktop_shell(call.app());
  // The order of the tests matters: the shell is checked for null before it is asked about its
  // tray.
  return json(load_app_settings(path).tray_enabled && shell && shell->has_tray());
}

// Independent of the user's setting: it asks whether a tray is possible, while get_tray_enabled
// also needs the setting to be on and a tray to be present.
ErrorOr<json> get_tray_available(const CommandCall& call) {
  auto shell = desktop_shell(call.app());
  return json(shell && shell->tray_available());
}

ErrorOr<json> set_tray_enabled(const CommandCall& call) {
  auto enabled = TRY(call.arg<bool>("enabled"));
  auto path = TRY(settings_path(call));
  // The setting is saved before the tray is touched. If building the tray then fails, the command
  // returns that error with the new value already in the file.
  TRY(change_app_settings(path, [&](SettingsFile& settings) { settings.tray_enabled = enabled; }));
  if (enabled)
    TRY(build_main_tray(call.app()));
  else
    remove_main_tray(call.app());
  return json(nullptr);
}

ErrorOr<json> get_tray_history_count(const CommandCall& call) {
  return json(load_app_settings(TRY(settings_path(call))).tray_history_count);
}

ErrorOr<json> get_tray_history_minutes(const CommandCall& call) {
  return json(load_app_settings(TRY(settings_path(call))).tray_history_minutes);
}

ErrorOr<json> set_tray_history_count(const CommandCall& call) {
  // Brings the count into 1 to 10 instead of refusing it: 0 becomes 1, 25 becomes 10 and 5 stays
  // 5. The caller gets null, so it has to ask again to learn the stored value.
  auto count = std::clamp<std::uint32_t>(TRY(call.arg<std::uint32_t>("count")), 1, 10);
  TRY(change_app_settings(TRY(settings_path(call)), [&](SettingsFile& settings) { settings.tray_history_count = count; }));
  // Comes after the save, so the refreshed tray can show the new count.
  refresh_tray(call.app());
  return json(nullptr);
}

ErrorOr<json> set_tray_history_minutes(const CommandCall& call) {
  // Limits the span to 1 to 120 minutes: 0 becomes 1 and 500 becomes 120.
  auto minutes = std::clamp<std::uint32_t>(TRY(call.arg<std::uint32_t>("minutes")), 1, 120);
  TRY(change_app_settings(TRY(settings_path(call)),
                          [&](SettingsFile& settings) { settings.tray_history_minutes = minutes; }));
  refresh_tray(call.app());
  return json(nullptr);
}

// Null stands for no remembered behaviour, the same state that set_close_behavior stores when its
// argument is absent.
ErrorOr<json> get_close_behavior(const CommandCall& call) {
  auto name = close_behavior_name(load_app_settings(TRY(settings_path(call))).close_behavior);
  return name ? json(*name) : json(nullptr);
}

ErrorOr<json> set_close_behavior(const CommandCall& call) {
  auto text = TRY(call.optional_arg<std::string>("behavior"));
  // Stays empty if the caller sends no behaviour, and storing it empty clears the earlier choice.
  // An unknown text fails in the parse, before anything is written.
  std::optional<CloseBehavior> behavior;
  if (text) behavior = TRY(parse_close_behavior(*text));
  TRY(store_close_behavior(TRY(settings_path(call)), behavior));
  return json(nullptr);
}

ErrorOr<json> get_show_close_dialog(const CommandCall& call) {
  return json(load_app_settings(TRY(settings_path(call))).show_close_dialog);
}

// Stored apart from the close behaviour, so changing one leaves the other to its own command.
ErrorOr<json> set_show_close_dialog(const CommandCall& call) {
  auto show = TRY(call.arg<bool>("show"));
  TRY(store_show_close_dialog(TRY(settings_path(call)), show));
  return json(nullptr);
}

// Passes the choice and both flags on in one call, so the answer to the dialog is handled as a
// whole and not as separate setting commands.
ErrorOr<json> resolve_close_dialog_command(const CommandCall& call) {
  auto behavior = TRY(call.arg<std::string>("behavior"));
  auto save_choice = TRY(call.arg<bool>("saveChoice"));
  auto show_next_time = TRY(call.arg<bool>("showNextTime"));
  TRY(resolve_close_dialog(call.app(), behavior, save_choice, show_next_time));
  return json(nullptr);
}

// The call gives no result to check, so null says only that it returned.
ErrorOr<json> cancel_backup_and_exit_command(const CommandCall& call) {
  cancel_backup_and_exit(call.app());
  return json(nullptr);
}

// The answer comes from the user's autostart entry and not from the settings file, so it follows
// changes made to the entry outside the application. Failing to work out where the entry is gives
// an error, not false.
ErrorOr<json> get_launch_at_startup(const CommandCall&) {
  return json(launch_at_login_enabled(TRY(user_autostart_entry())));
}

// Changes the same entry that the getter reads, so there is no second copy of the setting to keep
// in step.
ErrorOr<json> set_launch_at_startup(const CommandCall& call) {
  auto enabled = TRY(call.arg<bool>("enabled"));
  TRY(set_launch_at_login(TRY(user_autostart_entry()), enabled));
  return json(nullptr);
}

// Ties the names callers send to the functions. Some functions carry a _command suffix that the
// name lacks, such as take_settings_tab, so look here when searching for a command.
const CommandRegistration registration{{
    {"open_savepoint_window", open_savepoint_window},
    {"open_settings_window", open_settings_window},
    {"open_folder_settings_window", open_folder_settings_window},
    {"open_cloud_app_data_window", open_cloud_app_data_window},
    {"open_cloud_backup_progress", open_cloud_backup_progress},
    {"take_settings_tab", take_settings_tab_command},
    {"open_log_folder", open_log_folder},
    {"open_project_folder", open_project_folder},
    {"reveal_file_in_explorer", reveal_file_in_explorer},
    {"get_edition", get_edition},
    {"remember_page_theme", remember_page_theme_command},
    {"refresh_tray_tooltip", refresh_tray_tooltip},
    {"get_tray_enabled", get_tray_enabled},
    {"get_tray_available", get_tray_available},
    {"set_tray_enabled", set_tray_enabled},
    {"get_tray_history_count", get_tray_history_count},
    {"set_tray_history_count", set_tray_history_count},
    {"get_tray_history_minutes", get_tray_history_minutes},
    {"set_tray_history_minutes", set_tray_history_minutes},
    {"get_close_behavior", get_close_behavior},
    {"set_close_behavior", set_close_behavior},
    {"get_show_close_dialog", get_show_close_dialog},
    {"set_show_close_dialog", set_show_close_dialog},
    {"resolve_close_dialog", resolve_close_dialog_command},
    {"cancel_backup_and_exit", cancel_backup_and_exit_command},
    {"get_launch_at_startup", get_launch_at_startup},
    {"set_launch_at_startup", set_launch_at_startup},
}};

}  // namespace
}  // namespace corvane
