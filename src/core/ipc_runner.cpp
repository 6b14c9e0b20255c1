#include "core/ipc_runner.hpp"

#include "core/dispatcher.hpp"
#include "core/message_json.hpp"
#include "core/page_text.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <string>

namespace corvane {

void IpcEventPrinter::print_line(const nlohmann::json& line) {
  // Native values may hold bytes that are not UTF-8: they travel escaped.
  print_text({page_json_text(line)});
}

void IpcEventPrinter::print_text(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(mutex_);
  for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), out_);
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

bool IpcEventPrinter::wait_for(const std::string& event, int timeout_ms, const std::function<bool()>& stopped) {
  // A signal cannot wake a condition variable: the stop is looked at between
  // short waits.
  constexpr auto glance = std::chrono::milliseconds(100);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  for (;;) {
    auto until = std::min(deadline, std::chrono::steady_clock::now() + glance);
    if (arrived_.wait_until(lock, until, [&] { return unclaimed_[event] > 0; })) {
      --unclaimed_[event];
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || stopped()) return false;
  }
}

namespace {

// An answer written as text goes out as it stands, between the line's
// other parts: a list of many thousand entries is never turned back into
// values, nor copied into a line, to be written again.
void print_answer(IpcEventPrinter& printer, const ErrorOr<nlohmann::json>& result) {
  if (!result) return printer.print_line({{"error", result.error().text()}});
  if (auto text = page_json_answer_text(*result)) return printer.print_text({"{\"ok\":", *text, "}"});
  printer.print_line({{"ok", *result}});
}

enum class Ready { first, second, failed };

// Waits until one of the two descriptors can be read (the first wins a tie).
Ready wait_readable(int first, int second) {
  std::array<pollfd, 2> fds{{{first, POLLIN, 0}, {second, POLLIN, 0}}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) >= 0) break;
    if (errno != EINTR) return Ready::failed;
  }
  if (fds[0].revents != 0) return Ready::first;
  if (fds[1].revents != 0) return Ready::second;
  return Ready::failed;
}

bool readable_now(int fd) {
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, 0) > 0;
}

// The answer of a command running on another thread. The command may answer
// after the session stopped waiting for it: the state is shared with it.
struct PendingAnswer {
  std::mutex mutex;
  std::optional<ErrorOr<nlohmann::json>> result;
  base::UniqueFd ready{::eventfd(0, EFD_CLOEXEC)};
  void give(ErrorOr<nlohmann::json> answer) {
    {
      std::lock_guard lock(mutex);
      result = std::move(answer);
    }
    std::uint64_t one = 1;
    (void)!::write(ready.get(), &one, sizeof one);
  }
};

// The answer, or none when the stop came first.
std::optional<ErrorOr<nlohmann::json>> run_command_line(App& app, const nlohmann::json& request, int stop_fd) {
  using Answer = ErrorOr<nlohmann::json>;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return Answer(fail_without_code("input line: \"cmd\" must be a string"));
  auto given = request.find("args");
  nlohmann::json args = given != request.end() ? *given : nlohmann::json::object();
  auto name = cmd->get<std::string>();
  auto pending = std::make_shared<PendingAnswer>();
  if (!pending->ready.valid()) return Answer(fail_without_code("cannot wait for the answer: " + base::errno_text()));
  bool handled = invoke_command_dispatch(app, name, std::move(args), "main",
                                         [pending](ErrorOr<nlohmann::json> r) { pending->give(std::move(r)); });
  if (!handled) return Answer(fail(not_found_error(name)));
  if (wait_readable(pending->ready.get(), stop_fd) != Ready::first) return std::nullopt;
  std::lock_guard lock(pending->mutex);
  return std::move(*pending->result);
}

// Lines of the input descriptor, read as they come, so that a stop is seen
// while the input is idle.
class InputLines {
 public:
  InputLines(int input_fd, int stop_fd) : input_(input_fd), stop_(stop_fd) {}
  // False at the end of input or on a stop (then `stopped` tells which).
  bool next(std::string& line) {
    for (;;) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        line.assign(buffered_, 0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      if (closed_) {
        if (buffered_.empty()) return false;
        line = std::exchange(buffered_, {});
        return true;
      }
      auto ready = wait_readable(stop_, input_);
      if (ready == Ready::first) {
        stopped_ = true;
        return false;
      }
      char chunk[65536];
      ssize_t got = ready == Ready::second ? ::read(input_, chunk, sizeof chunk) : -1;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) closed_ = true;
      else buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  bool stopped() const { return stopped_; }

 private:
  int input_;
  int stop_;
  std::string buffered_;
  bool closed_ = false;
  bool stopped_ = false;
};

ErrorOr<int> wait_timeout(const nlohmann::json& request) {
  auto given = request.find("timeout_ms");
  if (given == request.end()) return 5000;
  if (!given->is_number_integer()) return fail_without_code("input line: \"timeout_ms\" must be an integer");
  // Unsigned values above the signed range compare as huge, not negative.
  if (given->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(given->get<std::uint64_t>(), INT32_MAX));
  return static_cast<int>(std::clamp<std::int64_t>(given->get<std::int64_t>(), 0, INT32_MAX));
}

}  // namespace

SessionEnd run_ipc_session(App& app, IpcEventPrinter& printer, int input_fd, int stop_fd) {
  InputLines input(input_fd, stop_fd);
  std::string line;
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parse_message_object(line, "input line");
    if (!request) {
      printer.print_line({{"error", request.error().text()}});
      continue;
    }
    if (auto wait = request->find("wait_event"); wait != request->end()) {
      auto timeout = wait_timeout(*request);
      if (!wait->is_string()) {
        printer.print_line({{"error", "input line: \"wait_event\" must be a string"}});
      } else if (!timeout) {
        printer.print_line({{"error", timeout.error().text()}});
      } else if (!printer.wait_for(wait->get<std::string>(), *timeout, [stop_fd] { return readable_now(stop_fd); })) {
        if (readable_now(stop_fd)) return SessionEnd::stop_requested;
        printer.print_line({{"timeout", *wait}});
      }
      continue;
    }
    auto answer = run_command_line(app, *request, stop_fd);
    if (!answer) return SessionEnd::stop_requested;
    print_answer(printer, *answer);
  }
  return input.stopped() ? SessionEnd::stop_requested : SessionEnd::input_closed;
}

}  // namespace corvane
