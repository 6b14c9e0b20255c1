#include "shell/gtk/desktop_app.hpp"

#include "base/file_stream.hpp"
#include "commands/app_setup.hpp"
#include "core/app_paths.hpp"
#include "core/instance_lock.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/settings.hpp"
#include "core/settings_file.hpp"
#include "shell/close_exit.hpp"
#include "shell/gtk/desktop_opener.hpp"
#include "shell/gtk/egl_vendors.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/tray_tooltip.hpp"
#include "zarn_client/hooks.hpp"

#include <fmt/ranges.h>

#include <glib-unix.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace corvane {
namespace {

struct Runtime {
  AppPaths paths;
  TestHooks hooks;
  std::optional<InstanceLock> lock;
  std::shared_ptr<GtkShell> shell;
  std::unique_ptr<App> app;
  bool started = false;
  bool quitting_on_signal = false;
  int status = 0;
};

// The tray asks the desktop for its status-notifier host and reads every
// open project's history for its menu: none of that belongs before the first
// frame, nor on the main thread. The setting is read again, as the user may
// have turned the tray off meanwhile.
void build_tray_in_background(Runtime& runtime) {
  auto started = runtime.app->threads().start("tray builder", [&runtime](std::stop_token) {
    if (load_app_settings(runtime.app->state<Settings>()->path()).tray_enabled)
      if (auto tray = build_main_tray(*runtime.app); !tray)
        log::warn("corvane", "starting without a tray icon: {}", tray.error());
    mark_startup(runtime.hooks, "tray-done");
  });
  if (!started) log::warn("corvane", "starting without a tray icon: {}", started.error());
}

// SIGTERM (logout, shutdown, `kill`) and SIGINT (Ctrl+C in a terminal) end
// the application as "Cancel and quit" does. GLib's handler only notes the
// signal; this runs on the main loop, and the quit, which waits for the work
// under way to stop, on a thread of its own so that the windows keep
// answering meanwhile. A second signal finds the quit begun.
gboolean on_quit_signal(gpointer data) {
  auto& runtime = *static_cast<Runtime*>(data);
  if (runtime.quitting_on_signal) return G_SOURCE_CONTINUE;
  runtime.quitting_on_signal = true;
  auto started = runtime.app->threads().start("quit on a signal", [&runtime](std::stop_token) { quit_on_signal(*runtime.app); });
  // Not begun: the next signal tries again.
  if (!started) {
    runtime.quitting_on_signal = false;
    log::warn("corvane", "the quit on a signal could not start: {}", started.error());
  }
  return G_SOURCE_CONTINUE;
}

// Only the first instance of the session gets here.
void on_startup(GApplication* application, gpointer data) {
  auto& runtime = *static_cast<Runtime*>(data);
  mark_startup(runtime.hooks, "startup");
  log::install({.file = log_file_path(runtime.paths), .to_stdout = true});
  // Without a session bus every launch is a first instance; the lock keeps
  // two of them (and the headless runner) off one data folder.
  auto lock = acquire_instance_lock(runtime.paths.data_dir);
  if (!lock) {
    std::fprintf(stderr, "corvane: %s\n", lock.error().text().c_str());
    runtime.status = 1;
    g_application_quit(application);
    return;
  }
  runtime.lock.emplace(std::move(*lock));
  mark_startup(runtime.hooks, "locked");
  runtime.shell = std::make_shared<GtkShell>(GTK_APPLICATION(application), runtime.paths, runtime.hooks);
  mark_startup(runtime.hooks, "web-context-made");
  runtime.app = std::make_unique<App>(runtime.paths, runtime.shell);
  mark_startup(runtime.hooks, "shell-made");
  runtime.shell->attach(*runtime.app);
  runtime.app->manage<DesktopShell>(runtime.shell);
  runtime.app->manage<Opener>(std::make_shared<DesktopOpener>());
  runtime.app->manage(std::make_shared<WindowLookup>(runtime.shell->window_lookup()));
  set_dialog_presenter(gtk_dialog_presenter(*runtime.shell));
  engine_client_hooks().refresh_tray = [](App& app) { refresh_tray(app); };
  runtime.shell->load_main_window();
  mark_startup(runtime.hooks, "page-requested");

  if (auto setup = run_app_setup(*runtime.app); !setup) panic(fmt::format("Failed to setup app: {}", setup.error()));
  mark_startup(runtime.hooks, "setup-done");

  auto settings = load_app_settings(runtime.app->state<Settings>()->path());
  runtime.shell->open_main_window(settings.window_state);
  mark_startup(runtime.hooks, "window-shown");
  runtime.shell->after_main_page_loaded([&runtime] { build_tray_in_background(runtime); });
  for (int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_quit_signal, &runtime);
  runtime.started = true;
}

void on_activate(GApplication*, gpointer data) {
  auto& runtime = *static_cast<Runtime*>(data);
  // The first activation follows start-up, whose window is already shown;
  // later ones come from a second launch.
  static bool first = true;
  if (!runtime.started) return;
  if (!first) runtime.shell->show_main_window();
  first = false;
}

std::string read_text_file(const char* path) {
  base::InputFile in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TestHooks test_hooks_from_environment() {
  TestHooks hooks{.enabled = true};
  if (const char* script = std::getenv("CORVANE_TEST_SCRIPT")) hooks.extra_script = read_text_file(script);
  if (const char* shots = std::getenv("CORVANE_TEST_SHOTS")) hooks.screenshot_folder = shots;
  hooks.startup_marks = std::getenv("CORVANE_TEST_STARTUP_MARKS") != nullptr;
  return hooks;
}

int run_desktop_app(const char* program, TestHooks hooks) {
  mark_startup(hooks, "main");
  offer_no_egl_vendors();
  install_panic_hook();
  adopt_main_thread();
  auto paths = resolve_app_paths();
  if (!paths) {
    std::fprintf(stderr, "corvane: %s\n", paths.error().text().c_str());
    return 1;
  }
  // Never destroyed: the application, its shell and the instance lock stay
  // until the process ends, so that no thread still running at the end
  // meets torn-down state and no second instance starts while this one
  // still writes.
  auto& runtime = *new Runtime{.paths = std::move(*paths), .hooks = std::move(hooks)};
  // Pages draw without GL (see the web views' settings), and so do the
  // windows; GDK's probe of the GL stack when it opens the display loaded and
  // started a software renderer for nothing. A user's own choice stands.
  g_setenv("GDK_GL", "disable", FALSE);
  GtkApplication* application = gtk_application_new(std::string(app_identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &runtime);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &runtime);
  // The program takes no options.
  char* argv[] = {const_cast<char*>(program), nullptr};
  int status = g_application_run(G_APPLICATION(application), 1, argv);
  if (runtime.app) {
    // Watchers and clean-ups stop at once; a command under way gets a
    // moment to finish what it writes.
    auto left = runtime.app->threads().quit(quit_patience);
    if (!left.empty()) log::warn("corvane", "quitting while still running: {}", fmt::join(left, ", "));
  }
  std::fflush(nullptr);
  return runtime.status != 0 ? runtime.status : status;
}

}  // namespace corvane
