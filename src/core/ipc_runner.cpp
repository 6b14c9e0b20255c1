#include "core/ipc_runner.hpp"

#include "core/dispatcher.hpp"
#include "core/message_json.hpp"
#include "core/page_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <string>

namespace corvane {

void IpcEventPrinter::print_line(const nlohmann::json& line) {
  // Native values may hold bytes that are not UTF-8: they travel escaped.
  print_text(page_json_text(line));
}

void IpcEventPrinter::print_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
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

// An answer written as text joins its line as it stands: a list of many
// thousand entries is never turned back into values to be written again.
std::string answer_line(const ErrorOr<nlohmann::json>& result) {
  if (!result) return page_json_text({{"error", result.error()}});
  auto text = page_json_answer_text(*result);
  if (!text) return page_json_text({{"ok", *result}});
  std::string line;
  line.reserve(text->size() + 7);
  line += "{\"ok\":";
  line += *text;
  line += '}';
  return line;
}

std::string run_command_line(App& app, const nlohmann::json& request) {
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string())
    return page_json_text({{"error", "input line: \"cmd\" must be a string"}});
  auto given = request.find("args");
  nlohmann::json args = given != request.end() ? *given : nlohmann::json::object();
  auto name = cmd->get<std::string>();
  std::promise<ErrorOr<nlohmann::json>> answer;
  auto future = answer.get_future();
  bool handled = invoke_command_dispatch(app, name, std::move(args), "main",
                                         [&answer](ErrorOr<nlohmann::json> r) { answer.set_value(std::move(r)); });
  if (!handled) return page_json_text({{"error", not_found_error(name)}});
  return answer_line(future.get());
}

ErrorOr<int> wait_timeout(const nlohmann::json& request) {
  auto given = request.find("timeout_ms");
  if (given == request.end()) return 5000;
  if (!given->is_number_integer()) return fail("input line: \"timeout_ms\" must be an integer");
  // Unsigned values above the signed range compare as huge, not negative.
  if (given->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(given->get<std::uint64_t>(), INT32_MAX));
  return static_cast<int>(std::clamp<std::int64_t>(given->get<std::int64_t>(), 0, INT32_MAX));
}

}  // namespace

int run_ipc_session(App& app, IpcEventPrinter& printer, std::istream& input) {
  std::string line;
  while (std::getline(input, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parse_message_object(line, "input line");
    if (!request) {
      printer.print_line({{"error", request.error()}});
      continue;
    }
    if (auto wait = request->find("wait_event"); wait != request->end()) {
      auto timeout = wait_timeout(*request);
      if (!wait->is_string()) {
        printer.print_line({{"error", "input line: \"wait_event\" must be a string"}});
      } else if (!timeout) {
        printer.print_line({{"error", timeout.error()}});
      } else if (!printer.wait_for(wait->get<std::string>(), *timeout)) {
        printer.print_line({{"timeout", *wait}});
      }
      continue;
    }
    printer.print_text(run_command_line(app, *request));
  }
  return 0;
}

}  // namespace corvane
