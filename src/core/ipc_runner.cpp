#include "core/ipc_runner.hpp"

#include "core/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <string>

namespace corvane {

void IpcEventPrinter::print_line(const nlohmann::json& line) {
  // Native values may hold bytes that are not UTF-8; replace rather than fail.
  auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void IpcEventPrinter::emit(std::string_view event, const nlohmann::json& payload) {
  print_line({{"event", event}, {"payload", payload}});
  {
    std::lock_guard lock(mutex_);
    ++unclaimed_[std::string(event)];
  }
  arrived_.notify_all();
}

bool IpcEventPrinter::wait_for(const std::string& event, int timeout_ms) {
  std::unique_lock lock(mutex_);
  bool came = arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return unclaimed_[event] > 0; });
  if (came) --unclaimed_[event];
  return came;
}

namespace {

nlohmann::json answer_line(const ErrorOr<nlohmann::json>& result) {
  if (result) return {{"ok", *result}};
  return {{"error", result.error()}};
}

nlohmann::json run_command_line(App& app, const nlohmann::json& request) {
  const auto& cmd = request["cmd"];
  if (!cmd.is_string()) return {{"error", "input line: \"cmd\" must be a string"}};
  nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
  auto name = cmd.get<std::string>();
  std::promise<ErrorOr<nlohmann::json>> answer;
  auto future = answer.get_future();
  bool handled = invoke_command_dispatch(app, name, std::move(args), "main",
                                         [&answer](ErrorOr<nlohmann::json> r) { answer.set_value(std::move(r)); });
  if (!handled) return {{"error", not_found_error(name)}};
  return answer_line(future.get());
}

}  // namespace

int run_ipc_session(App& app, IpcEventPrinter& printer, std::istream& input) {
  std::string line;
  while (std::getline(input, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      printer.print_line({{"error", "input line is not a JSON object"}});
      continue;
    }
    if (request.contains("wait_event")) {
      const auto& name = request["wait_event"];
      int timeout = request.value("timeout_ms", 5000);
      if (!name.is_string()) {
        printer.print_line({{"error", "input line: \"wait_event\" must be a string"}});
      } else if (!printer.wait_for(name.get<std::string>(), timeout)) {
        printer.print_line({{"timeout", name}});
      }
      continue;
    }
    printer.print_line(run_command_line(app, request));
  }
  return 0;
}

}  // namespace corvane
