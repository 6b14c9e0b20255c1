/*
 * Builds the application's web-view windows, carries events into their pages, and answers requests
 * about windows, the tray and exit. A window is made hidden and filed under its label in
 * `windows_`; loading its page and showing it are separate steps, so the main window can load
 * first and appear later. Its destroy signal takes the entry out again, which is why deferred work
 * keeps a label and looks the window up anew. GTK and `windows_` belong to the main thread:
 * requests from elsewhere are posted there, or called there when the caller needs a result.
 * `load_main_window` and `open_main_window` make no such hop and must already run there.
 */
#include "shell/gtk/gtk_shell.hpp"

#include "core/app_paths.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "shell/close_exit.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/tray_indicator.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_theme.hpp"
#include "shell/window_labels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace corvane {
namespace {

// The characters a label may hold.
bool valid_label(std::string_view label) {
  // The empty check is needed because `all_of` holds for an empty range. Taking `unsigned char`
  // keeps bytes above 127 from reaching `isalnum` as negative values, which is undefined. "note-2"
  // passes, "note 2" does not.
  return !label.empty() && std::ranges::all_of(label, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Scripts run at document start, before the page's own, and in the top frame only, so a nested
// frame does not get the bridge.
void add_user_script(WebKitUserContentManager* content, std::string_view source) {
  if (source.empty()) return;
  // The C call reads up to a null byte, which a `string_view` need not have, hence the copy.
  std::string text(source);
  WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Windows show the application's page and nothing else: another origin
// would get the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // This must come before the cast below: a response decision is not a navigation decision. FALSE
  // leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with("corvane://localhost/"))
    return FALSE;
  // Ignoring cancels the navigation, and TRUE stops the default handler from deciding again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// With no view returned, a page's `window.open` opens nothing.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's own paper colours (`--paper` of its style sheet, light and dark):
// a new view shows them from its first frame instead of a blank white one.
constexpr GdkRGBA page_paper_light{0xf6 / 255.0, 0xf1 / 255.0, 0xe7 / 255.0, 1.0};
// GdkRGBA channels run from 0 to 1, so each byte is divided by 255: 0x1d is 29, giving about
// 0.114.
constexpr GdkRGBA page_paper_dark{0x1d / 255.0, 0x1a / 255.0, 0x16 / 255.0, 1.0};

// The page follows the desktop's preference until the user picks a theme;
// that choice lives in the page's storage, out of reach here, so the theme
// the page last drew is kept for the windows made after a restart.
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // Either sign is enough: the preference flag, or a theme name ending in "-dark" such as
  // "Adwaita-dark". `g_object_get` hands over a copy of the name, freed below; `g_free` accepts
  // null.
  bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return dark;
}

// The web view draws nothing until its web process is up, which can take
// seconds on a busy machine; until then the window itself shows the paper.
void paint_paper(GtkWidget* window, const GdkRGBA& paper) {
  // The provider goes on this window's own style context, not on the screen, so dialogs and other
  // windows keep their theme's background. For the light paper the rule's colour reads
  // "rgb(246,241,231)".
  GtkCssProvider* provider = gtk_css_provider_new();
  gchar* colour = gdk_rgba_to_string(&paper);
  std::string css = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The main window is never destroyed by its close button.
  on_main_window_close_requested(static_cast<ShellWindow*>(data)->shell->app());
  // TRUE ends the signal here; FALSE would let GTK's default handler destroy the window.
  return TRUE;
}

// What one pending screenshot needs when it completes. `take_screenshot` allocates it and
// `on_snapshot` frees it. It holds the label rather than the window, which may be closed by then.
struct Snapshot {
  GtkShell* shell;
  std::string label;
  std::string file;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the record on the success path and the failure path alike.
  std::unique_ptr<Snapshot> shot(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface) {
    cairo_surface_write_to_png(surface, shot->file.c_str());
    cairo_surface_destroy(surface);
  } else {
    log::warn("corvane::shell", "screenshot {} failed: {}", shot->file, error ? error->message : "");
    if (error) g_error_free(error);
  }
  // The test pages wait on this rather than on a clock; a failed shot ends the wait too.
  shot->shell->emit("gui-test://screenshot", shot->label);
}

// A window that was never realized has no GdkWindow yet and counts as not iconified.
bool iconified(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

// Prints wall-clock milliseconds since the epoch, so marks can be set against times taken in
// another process. The flush matters when stdout is a pipe, where lines would otherwise sit in the
// buffer.
void mark_startup(const TestHooks& hooks, std::string_view step) {
  if (!hooks.startup_marks) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("startup-mark %.*s %.1f\n", static_cast<int>(step.size()), step.data(),
              std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // This erases the owning entry and so frees the `ShellWindow`; `window` must not be touched
  // afterwards.
  window->shell->forget_window(window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_STARTED) window->listeners.clear();
  if (window->label == main_window_label) {
    if (event == WEBKIT_LOAD_STARTED) mark_startup(window->shell->hooks_, "load-started");
    if (event == WEBKIT_LOAD_COMMITTED) mark_startup(window->shell->hooks_, "load-committed");
    if (event == WEBKIT_LOAD_FINISHED) {
      mark_startup(window->shell->hooks_, "load-finished");
      // The list is emptied before anything runs, so each piece of work runs once, a reload does
      // not repeat it, and work queued by other work waits for the next finished load instead of
      // changing the list being walked.
      auto waiting = std::exchange(window->shell->after_main_page_, {});
      for (auto& work : waiting) work();
    }
  }
  if (event == WEBKIT_LOAD_FINISHED && !window->shell->hooks_.screenshot_folder.empty() && !window->shot_taken) {
    // Set when the shot is scheduled, so a reload within the delay, or later, does not start a
    // second one.
    window->shot_taken = true;
    auto* label = new std::string(window->label);
    auto* shell = window->shell;
    // The timer carries the label, not the window: if the window closes within the two seconds,
    // `take_screenshot` finds nothing and returns. The pair and the label are freed by the destroy
    // callback, which runs whenever the source is removed, even if it never fired.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 2000,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
          pair->first->take_screenshot(*pair->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<GtkShell*, std::string*>(shell, label),
        [](gpointer data) {
          auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
          delete pair->second;
          delete pair;
        });
  }
}

GtkShell::GtkShell(GtkApplication* application, AppPaths paths, TestHooks hooks)
    : application_(application), paths_(std::move(paths)), hooks_(std::move(hooks)) {
  auto data = (paths_.data_dir / "webview").string();
  auto cache = (paths_.data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // One context serves all windows made here, so they share storage and cache. The page scheme has
  // to be registered on it before a view loads the page's address.
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_page_scheme(context_);
  gtk_window_set_default_icon_name(std::string(app_identifier).c_str());
}

GtkShell::~GtkShell() = default;

// The pointer is good only until that window is destroyed, so don't keep it across a return to the
// main loop.
ShellWindow* GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Ids come from one counter for the whole shell, so two windows never hold the same id.
std::uint64_t GtkShell::add_listener(ShellWindow& window, PageListener listener) {
  std::uint64_t id = next_listener_id_++;
  window.listeners.emplace(id, std::move(listener));
  return id;
}

// A null `only` means all windows. Matching listeners are gathered into one script per window as
// [handler, id] pairs: handlers 4 and 6 with ids 11 and 12 give [[4,11],[6,12]]. A window without
// a matching listener runs no script.
void GtkShell::deliver(ShellWindow* only, std::string_view event, const nlohmann::json& payload) {
  for (auto& [label, window] : windows_) {
    if (only && window.get() != only) continue;
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& [id, listener] : window->listeners)
      if (listener.event == event) targets.push_back({listener.handler, id});
    if (targets.empty()) continue;
    auto script = event_delivery_script(targets, event, payload);
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // The event name is copied because the caller's view may be gone by the time the main loop gets
  // here.
  post_to_main([this, event = std::string(event), payload] { deliver(nullptr, event, payload); });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post_to_main([this, label = std::string(label), event = std::string(event), payload] {
    // The window is looked up when the task runs, not when it is posted; if it has closed in
    // between, the event is dropped.
    if (ShellWindow* window = find_window(label)) deliver(window, event, payload);
  });
}

// Both refusals come before anything is created, so a failed call leaves nothing to undo. The
// window returned belongs to `windows_`, and the caller must not delete it.
ErrorOr<ShellWindow*> GtkShell::make_window(const WindowSpec& spec) {
  if (!valid_label(spec.label))
    return fail_without_code(fmt::format("window labels may hold only letters, digits, -, /, : and _: {}", spec.label));
  if (find_window(spec.label)) return fail_without_code(fmt::format("a window with the label `{}` already exists", spec.label));

  auto window = std::make_unique<ShellWindow>();
  window->shell = this;
  window->label = spec.label;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_user_script(content, bridge_script());
  add_user_script(content, spec.init_script);
  if (hooks_.enabled) add_user_script(content, hooks_.extra_script);
  attach_bridge(*this, spec.label, content);

  // The context and the content manager can only be given while the view is constructed, hence
  // `g_object_new` with properties.
  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  auto kept = remembered_page_theme(paths_.data_dir);
  // A remembered theme wins over the desktop; the desktop is asked only when none was kept.
  bool dark = kept ? *kept == PageTheme::dark : desktop_prefers_dark();
  GdkRGBA paper = dark ? page_paper_dark : page_paper_light;
  webkit_web_view_set_background_color(window->view, &paper);
  // Composited drawing through the GL stack took seconds longer to the first
  // frame (software GL under load: 12.5 s against 8.3 s) and 120 MiB more, for
  // pages that are mostly still; the page draws in the web process instead.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (hooks_.enabled)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(window->view), TRUE);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window->view, "create", G_CALLBACK(refuse_new_view), nullptr);
  // Handlers receive the heap address of the `ShellWindow`, which stays the same when the
  // `unique_ptr` moves into `windows_` below.
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
  // The size request on the view is what keeps the user from shrinking the window below the
  // minimum.
  gtk_widget_set_size_request(GTK_WIDGET(window->view), spec.min_width, spec.min_height);

  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window->window, application_);
  gtk_window_set_title(window->window, spec.title.c_str());
  gtk_window_set_default_size(window->window, spec.width, spec.height);
  paint_paper(GTK_WIDGET(window->window), paper);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  // Only the main window gets this handler. Closing another window destroys it, and the destroy
  // signal then removes its entry.
  if (spec.label == main_window_label)
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_main_delete), window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), window.get());

  // Taken before the move, which leaves `window` null.
  ShellWindow* made = window.get();
  windows_.emplace(spec.label, std::move(window));
  return made;
}

void GtkShell::show_new_window(ShellWindow& window) {
  gtk_widget_show_all(GTK_WIDGET(window.window));
  webkit_web_view_load_uri(window.view, std::string(page_entry_uri).c_str());
}

void GtkShell::forget_window(ShellWindow* window) {
  // The address is compared as well as the label, so a late signal from an old window cannot erase
  // a newer one that took its label.
  auto it = windows_.find(window->label);
  if (it != windows_.end() && it->second.get() == window) windows_.erase(it);
}

// Starts the page without showing the window; `open_main_window` shows it. A failure is only
// logged, and `open_main_window` then finds no window and returns.
void GtkShell::load_main_window() {
  auto made = make_window(main_window_spec());
  if (!made) {
    log::error("corvane", "cannot open the main window: {}", made.error());
    return;
  }
  webkit_web_view_load_uri((*made)->view, std::string(page_entry_uri).c_str());
}

void GtkShell::open_main_window(const std::optional<WindowState>& stored) {
  ShellWindow* main = find_window(main_window_label);
  if (!main) return;
  if (stored) {
    // The default size counts only for a window not yet shown, so it is set before `show_all`.
    // Maximizing beforehand too makes the window appear maximized, with this size to return to.
    gtk_window_set_default_size(main->window, static_cast<gint>(stored->width), static_cast<gint>(stored->height));
    if (stored->maximized) gtk_window_maximize(main->window);
  }
  gtk_widget_show_all(GTK_WIDGET(main->window));
}

// Work added after the page has finished loading waits for the next finished load, such as a
// reload.
void GtkShell::after_main_page_loaded(std::function<void()> work) { after_main_page_.push_back(std::move(work)); }

WindowLookup GtkShell::window_lookup() {
  // Each query goes to the main loop and fails once the window is gone.
  auto window_of = [this](std::string label) -> ErrorOr<GtkWindow*> {
    // Reads `windows_` without a hop of its own, so it may be called only inside `call_on_main`,
    // as the probes below do.
    ShellWindow* window = find_window(label);
    if (!window) return fail_without_code(fmt::format("window {} is gone", label));
    return window->window;
  };
  return {[this, window_of](std::string_view label) -> std::optional<WindowProbe> {
    if (!call_on_main([&] { return find_window(label) != nullptr; })) return std::nullopt;
    // The probe outlives this call and the `label` view, so its queries capture a copy of the
    // name.
    std::string name(label);
    WindowProbe probe;
    probe.inner_size = [=]() -> ErrorOr<WindowProbe::PhysicalSize> {
      return call_on_main([&]() -> ErrorOr<WindowProbe::PhysicalSize> {
        auto window = TRY(window_of(name));
        int width = 0, height = 0;
        // GTK reports logical pixels and the probe promises physical ones: 900 by 600 at scale 2
        // becomes 1800 by 1200. Clamping at 0 keeps a negative size from turning into a huge
        // unsigned one.
        gtk_window_get_size(window, &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        return WindowProbe::PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                                         static_cast<std::uint32_t>(std::max(height, 0) * scale)};
      });
    };
    probe.scale_factor = [=]() -> ErrorOr<double> {
      return call_on_main([&]() -> ErrorOr<double> {
        // GTK 3 scale factors are whole numbers, so this gives 1.0 or 2.0, never 1.5.
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(TRY(window_of(name)))));
      });
    };
    probe.is_maximized = [=]() -> ErrorOr<bool> {
      return call_on_main([&]() -> ErrorOr<bool> { return gtk_window_is_maximized(TRY(window_of(name))) != FALSE; });
    };
    return probe;
  }};
}

void GtkShell::take_screenshot(const std::string& label) {
  ShellWindow* window = find_window(label);
  if (!window) return;
  // The label becomes the file name, so "about" is written as about.png in the screenshot folder.
  // The record passes to `on_snapshot`, which frees it.
  auto* shot = new Snapshot{this, label, (std::filesystem::path(hooks_.screenshot_folder) / (label + ".png")).string()};
  webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, shot);
}

bool GtkShell::has_window(std::string_view label) {
  return call_on_main([&] { return find_window(label) != nullptr; });
}

bool GtkShell::bring_forward(std::string_view label, BringForward steps) {
  // The result says whether the window exists, not whether it came to the front. Showing precedes
  // the focus test, so a hidden window asked for both is visible by then.
  return call_on_main([&] {
    ShellWindow* window = find_window(label);
    if (!window) return false;
    if (steps.show) gtk_widget_show(GTK_WIDGET(window->window));
    if (steps.unminimize) gtk_window_deiconify(window->window);
    // Focus leaves a minimised or hidden window as it is.
    if (steps.focus && gtk_widget_get_visible(GTK_WIDGET(window->window)) && !iconified(window->window))
      gtk_window_present(window->window);
    return true;
  });
}

ErrorOr<void> GtkShell::create_window(const WindowSpec& spec) {
  return call_on_main([&]() -> ErrorOr<void> {
    // A refused spec returns its error here, before anything is shown. Success means the page has
    // begun to load, not that it has finished.
    auto made = TRY(make_window(spec));
    show_new_window(*made);
    return {};
  });
}

void GtkShell::show_main_window() {
  post_to_main([this] {
    ShellWindow* main = find_window(main_window_label);
    if (!main) return;
    // Each call covers a different state: `show` a hidden window, `deiconify` a minimised one, and
    // `present` raises it and asks for focus.
    gtk_widget_show(GTK_WIDGET(main->window));
    gtk_window_deiconify(main->window);
    gtk_window_present(main->window);
  });
}

void GtkShell::hide_main_window() {
  post_to_main([this] {
    // Hiding keeps the window, its page and its listeners, so the page still receives events.
    if (ShellWindow* main = find_window(main_window_label)) gtk_widget_hide(GTK_WIDGET(main->window));
  });
}

void GtkShell::exit_application() {
  post_to_main([this] {
    // Read and set on the main loop only, so it needs no lock; a second exit request is dropped
    // here.
    if (exiting_) return;
    exiting_ = true;
    // Saved while the windows are still up, before the timer below hides them.
    if (app_) save_main_window_state(*app_);
    // A moment for the exiting event to reach the pages. The windows go
    // before the main loop ends: the process may still wait a little for
    // its threads, and a window left on screen would not answer meanwhile.
    g_timeout_add(
        150,
        [](gpointer data) -> gboolean {
          auto& shell = *static_cast<GtkShell*>(data);
          for (auto& [label, window] : shell.windows_) gtk_widget_hide(GTK_WIDGET(window->window));
          // The hide requests may still sit in the connection's buffer; once the loop has ended
          // nothing else here would send them.
          gdk_display_flush(gdk_display_get_default());
          g_application_quit(G_APPLICATION(shell.application_));
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

// Reads a flag instead of `tray_`, so any thread can ask without waiting for the main loop.
bool GtkShell::has_tray() { return tray_present_.load(); }

bool GtkShell::tray_available() { return tray_present_.load() || TrayIndicator::host_running(); }

ErrorOr<void> GtkShell::build_tray() {
  // Asked on the caller's thread (a worker's, or the start-up's side thread):
  // the main loop keeps drawing while the desktop answers.
  if (!tray_present_.load() && !TrayIndicator::host_running())
    return fail(codes::tray_unavailable, "no status notifier host is running on this desktop");
  return call_on_main([this]() -> ErrorOr<void> {
    // Two callers can both pass the check above; the main loop takes them in turn, and the second
    // finds the tray made and succeeds.
    if (tray_) return {};
    // Both actions capture the shell, so the tray must not outlive it.
    TrayActions actions{[this] { show_main_window(); }, [this] { request_app_exit(app()); }};
    // On failure TRY returns before the flag is set, so a later call can try again.
    tray_ = TRY(TrayIndicator::create(std::move(actions)));
    tray_present_ = true;
    return {};
  });
}

void GtkShell::remove_tray() {
  // Waits for the main loop, so the tray object is gone when this returns.
  call_on_main([this] {
    tray_.reset();
    tray_present_ = false;
  });
}

void GtkShell::set_tray_tooltip(const std::string& text) {
  post_to_main([this, text] {
    // Without a tray the text is dropped, not kept for one built later.
    if (tray_) tray_->set_tooltip(text);
  });
}

namespace {

gboolean clear_urgency(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  // Removes itself after the first focus. The match is on function and data, so the null here must
  // equal the null given when connecting. FALSE lets the focus event go on to GTK's own handling.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(clear_urgency), nullptr);
  return FALSE;
}

}  // namespace

void GtkShell::request_attention(std::string_view label) {
  post_to_main([this, label = std::string(label)] {
    ShellWindow* window = find_window(label);
    // An active window already has the user's attention and a hidden one cannot show the hint.
    // Stopping when the hint is already set also keeps a second `clear_urgency` handler from being
    // connected.
    if (!window || !gtk_widget_get_visible(GTK_WIDGET(window->window)) || gtk_window_is_active(window->window) ||
        gtk_window_get_urgency_hint(window->window))
      return;
    gtk_window_set_urgency_hint(window->window, TRUE);
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(clear_urgency), nullptr);
  });
}

}  // namespace corvane
