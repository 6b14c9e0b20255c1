#pragma once
// A headless command runner: the application's setup and dispatcher without
// windows, speaking one JSON object per line. Used by tests and for debugging.
//
// Input lines:  {"cmd": "<name>", "args": {...}}
//               {"wait_event": "<name>", "timeout_ms": N}
// Output lines: {"ok": <result>} | {"error": "<text>"}
//               {"event": "<name>", "payload": <payload>} (as events arrive)
//               {"timeout": "<name>"}

#include "core/app.hpp"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

class IpcEventPrinter;

enum class SessionEnd { input_closed, stop_requested };

// Runs until the end of input, or until `stop_fd` (an eventfd or the read
// end of a pipe that a signal handler writes to) becomes readable, which
// also ends the wait for a command's answer or for an event.
SessionEnd run_ipc_session(App& app, IpcEventPrinter& printer, int input_fd, int stop_fd);

// The event sink of the runner: prints each event as a line and lets the
// session wait for the next event of a name.
class IpcEventPrinter final : public EventSink {
 public:
  explicit IpcEventPrinter(std::FILE* out) : out_(out) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;

  void print_line(const nlohmann::json& line);
  // A line already in its page form, in parts written one after another.
  void print_text(std::initializer_list<std::string_view> parts);
  // True when an event of that name arrived since the last wait for it;
  // false at the timeout, or as soon as `stopped` answers true.
  bool wait_for(const std::string& event, int timeout_ms, const std::function<bool()>& stopped);

 private:
  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::unordered_map<std::string, std::size_t> unclaimed_;
};

}  // namespace corvane
