#pragma once
// A person's keyboard on the virtual display: keys pressed through the XTEST
// extension, as the X server delivers real ones, and the clipboard a text is
// pasted from, so a test can put a path into a toolkit field that would
// complete it under keys typed one by one.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace corvane::guitest {

class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  // Empty when it is ready, else what is missing.
  const std::string& error() const { return error_; }

  // The top-level window with one of these titles, given the keyboard's
  // focus with the pointer resting on it; false when none is shown within the time.
  bool focus_window(const std::vector<std::string>& titles, std::chrono::milliseconds timeout);
  // A key by its X name ("Return", "l"), with Control or Alt held when asked.
  void press(const char* key, bool control = false, bool alt = false);
  // The pointer set down on the screen's bottom right corner, over no window.
  void rest_pointer_aside();

 private:
  Display* display_ = nullptr;
  std::string error_;
};

// Owns the display's CLIPBOARD and hands its text to whoever pastes, until
// it is destroyed.
class Clipboard {
 public:
  Clipboard();
  ~Clipboard();
  const std::string& error() const { return error_; }

  void set_text(const std::string& text);
  // How many pastes were answered so far.
  int served() const { return served_.load(); }
  // Waits until more than `count` pastes were answered; false at the timeout.
  bool wait_served(int count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace corvane::guitest
