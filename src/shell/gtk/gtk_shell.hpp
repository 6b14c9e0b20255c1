#pragma once
// The GTK front end: one GtkWindow with one WebKitWebView per label, all on
// one persistent web context, so local storage is shared across windows.
// Owns the window registry (main thread only), delivers events to the
// pages, and carries out what the application asks of the desktop.

#include "core/app.hpp"
#include "core/desktop_shell.hpp"
#include "core/settings_accessors.hpp"
#include "core/settings_file.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class GtkShell;
class TrayIndicator;

// Hooks for the tests under a virtual display; all off in `corvane`.
struct TestHooks {
  bool enabled = false;
  std::string extra_script;      // runs in every window after its global
  std::string screenshot_folder; // each window's page, once it has painted
  bool startup_marks = false;     // "startup-mark <step> <epoch ms>" lines on stdout
};

// Notes on stdout when a start-up step is reached, for the first-paint bench.
void mark_startup(const TestHooks& hooks, std::string_view step);

struct PageListener {
  std::string event;
  std::uint64_t handler = 0;  // the page's callback id
};

struct ShellWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::uint64_t, PageListener> listeners;  // by event id
  bool shot_taken = false;
};

class GtkShell final : public DesktopShell, public EventSink {
 public:
  GtkShell(GtkApplication* application, AppPaths paths, TestHooks hooks);
  ~GtkShell() override;

  // The application whose commands the pages call; set once before the
  // first window opens.
  void attach(App& app) { app_ = &app; }
  App& app() const { return *app_; }
  const TestHooks& test_hooks() const { return hooks_; }

  // Main thread only.
  // The main window is made hidden and its page starts loading before the
  // setup step, so the web process starts beside it; the window is shown
  // with its stored size once that is known. The page's calls wait for the
  // main loop, which runs only after both.
  void load_main_window();
  void open_main_window(const std::optional<WindowState>& stored);
  // Work the first frame does not need: run once the main window's page has
  // loaded (or failed to).
  void after_main_page_loaded(std::function<void()> work);
  ShellWindow* find_window(std::string_view label);
  std::uint64_t add_listener(ShellWindow& window, PageListener listener);
  void deliver(ShellWindow* only, std::string_view event, const nlohmann::json& payload);
  // What the stored window state is read from.
  WindowLookup window_lookup();

  // EventSink: every window.
  void emit(std::string_view event, const nlohmann::json& payload) override;

  bool has_window(std::string_view label) override;
  bool bring_forward(std::string_view label, BringForward steps) override;
  ErrorOr<void> create_window(const WindowSpec& spec) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void show_main_window() override;
  void hide_main_window() override;
  void exit_application() override;
  bool has_tray() override;
  bool tray_available() override;
  ErrorOr<void> build_tray() override;
  void remove_tray() override;
  void set_tray_tooltip(const std::string& text) override;
  void request_attention(std::string_view label) override;

 private:
  // Built hidden; `show_new_window` shows it and loads the page.
  ErrorOr<ShellWindow*> make_window(const WindowSpec& spec);
  void show_new_window(ShellWindow& window);
  void forget_window(ShellWindow* window);
  void take_screenshot(const std::string& label);

  friend void on_window_destroyed(GtkWidget*, gpointer);
  friend void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

  GtkApplication* application_;
  AppPaths paths_;
  TestHooks hooks_;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::uint64_t next_listener_id_ = 1;
  std::vector<std::function<void()>> after_main_page_;
  std::unique_ptr<TrayIndicator> tray_;
  std::atomic<bool> tray_present_{false};
  bool exiting_ = false;
};

}  // namespace corvane
