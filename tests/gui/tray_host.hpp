#pragma once
// A desktop's status-notifier host, as far as a tray icon sees it: the
// watcher service on the session bus of the test, answering that a host is
// registered and noting every item that registers with it.

#include <chrono>
#include <memory>
#include <string>

namespace corvane::guitest {

class TrayHost {
 public:
  // Owns the watcher's name on the session bus until destroyed; `running`
  // says whether that worked, else `error` says why.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool running() const;
  const std::string& error() const;
  // The first item registered, or an empty text when none came in time.
  std::string wait_for_item(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::guitest
