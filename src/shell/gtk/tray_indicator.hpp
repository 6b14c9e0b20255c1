#pragma once
// The tray icon as an Ayatana AppIndicator. An indicator has no tooltip and
// opens its menu on a click, so the tooltip text becomes its title and the
// first, inactive lines of its menu, followed by a show item and the quit
// item. Main thread only.

#include "core/error.hpp"

#include <functional>
#include <memory>
#include <string>

namespace corvane {

struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> quit;
};

class TrayIndicator {
 public:
  // The caller has found a host with `host_running`: an icon nobody shows
  // would let the main window hide with no way back.
  static ErrorOr<std::unique_ptr<TrayIndicator>> create(TrayActions actions);
  // Whether a status-notifier host runs on the session bus: a round trip
  // that may last its whole timeout, so never on the main thread.
  static bool host_running();
  ~TrayIndicator();

  void set_tooltip(const std::string& text);

 private:
  struct Parts;
  explicit TrayIndicator(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane
