#pragma once
// What the application asks of the desktop around it: windows, the tray and
// the end of the process (the default handlers are the `Opener`). The GTK front end provides
// it as the state object `DesktopShell`; the headless runner has none, so
// every caller must cope with its absence.
//
// Every member may be called from any thread; the GTK side carries the work
// over to its main loop and, where an answer is needed, waits for it.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class App;

// The label of the main window, the one every process with a shell has.
inline constexpr std::string_view main_window_label = "main";

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // logical inner size
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string init_script;  // runs in the top document before the page
};

// What opening a window does to one that already exists, in this order.
struct BringForward {
  bool show = false;
  bool unminimize = false;
  bool focus = true;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  virtual bool has_window(std::string_view label) = 0;
  // Brings an existing window with the label forward and answers true, or
  // answers false when there is none.
  virtual bool bring_forward(std::string_view label, BringForward steps) = 0;
  // The shell's own text when the window cannot be made.
  virtual ErrorOr<void> create_window(const WindowSpec& spec) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;

  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Stores the main window's geometry and ends the process with status 0.
  virtual void exit_application() = 0;

  virtual bool has_tray() = 0;
  // Whether this desktop can show a tray icon at all; without one, turning
  // the tray on fails however often the user tries.
  virtual bool tray_available() = 0;
  virtual ErrorOr<void> build_tray() = 0;
  virtual void remove_tray() = 0;
  virtual void set_tray_tooltip(const std::string& text) = 0;

  // Asks the desktop to draw the user's eye to the window (the informational
  // kind) when it is shown but does not have the focus; otherwise nothing.
  virtual void request_attention(std::string_view label) = 0;
};

// The shell of this process, or null in the headless runner.
std::shared_ptr<DesktopShell> desktop_shell(const App& app);

}  // namespace corvane
