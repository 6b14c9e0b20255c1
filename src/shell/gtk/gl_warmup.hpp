#pragma once
// The web context brings up an EGL display in this process, and with it the
// system's GL driver: on Mesa a 25 MB driver and libLLVM, relocated on the
// main thread before the web process can start. `GlWarmup` loads that driver
// on a side thread while GTK starts (its display, its session-bus name and
// its accessibility bridge leave a core idle), so the web context finds it
// loaded. Its own display is let go once the web context holds one.

#include <memory>

namespace corvane {

class GlWarmup {
 public:
  // Starts at once; without libEGL it does nothing.
  GlWarmup();
  // Waits for the side thread and drops its display; the driver stays as
  // long as another display of this process uses it.
  ~GlWarmup();
  GlWarmup(const GlWarmup&) = delete;
  GlWarmup& operator=(const GlWarmup&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
