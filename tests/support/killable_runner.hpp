#pragma once
// A runner session that a test can leave mid-command and then kill or signal.

#include "run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvane::testkit {

// A runner session that can be left mid-command and killed. Its output is
// read without blocking, so that a run printing many progress lines never
// stalls on a full pipe while the test waits for the moment to kill it.
class KillableRunner {
 public:
  explicit KillableRunner(const std::vector<std::string>& env) {
    SpawnedRunner spawned = spawn_runner("corvane-ipc-test", env);
    pid_ = spawned.pid;
    if (pid_ <= 0) return;
    to_ = spawned.input;
    from_ = spawned.output;
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
  }
  // Its output is read to the end first: a runner still answering a command
  // would otherwise block on a full pipe and never see its input close.
  ~KillableRunner() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) {
      ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) & ~O_NONBLOCK);
      char buffer[1 << 16];
      while (::read(from_, buffer, sizeof buffer) > 0) {
      }
      ::close(from_);
    }
    if (pid_ > 0 && !reaped_) expect_clean_exit(pid_);
  }
  KillableRunner(const KillableRunner&) = delete;
  KillableRunner& operator=(const KillableRunner&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::string line = nlohmann::json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
      ssize_t wrote = ::write(to_, line.data() + at, line.size() - at);
      if (wrote <= 0) return;
      at += static_cast<std::size_t>(wrote);
    }
  }

  nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    send(name, std::move(args));
    // Until the answer or the runner's end, however slow the machine.
    for (;;) {
      if (auto answer = next_answer()) return *answer;
      pollfd wait{from_, POLLIN, 0};
      if (::poll(&wait, 1, 100) < 0 && errno != EINTR) break;
      if (wait.revents & (POLLHUP | POLLERR) && !(wait.revents & POLLIN)) break;
    }
    return nlohmann::json{{"error", "no answer"}};
  }

  // Reads what the runner printed so far; true once it printed an answer
  // that was not asked for by call() (the command sent to be killed).
  bool answered() {
    pump();
    return !answers_.empty();
  }
  const std::vector<nlohmann::json>& answers() const { return answers_; }

  // Polls until `ready`; false when the run answered first, so that the
  // moment was missed. No deadline: however slow the machine, a run ends
  // with its answer.
  template <typename Ready>
  bool wait_until(Ready ready) {
    for (;;) {
      if (ready()) return true;
      if (answered()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

  // Sends the signal; the runner is expected to end by itself afterwards.
  void signal(int number) { ::kill(pid_, number); }
  // It has ended (it is left for wait_for_end to reap).
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Reads its output until it ended, then its exit status (128 + the
  // signal's number when one ended it).
  int wait_for_end() {
    ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) & ~O_NONBLOCK);
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(from_, buffer, sizeof buffer)) > 0;) pending_.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void pump() {
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(from_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      nlohmann::json parsed = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (parsed.is_object() && (parsed.contains("ok") || parsed.contains("error"))) answers_.push_back(parsed);
    }
  }
  std::optional<nlohmann::json> next_answer() {
    pump();
    if (answers_.empty()) return std::nullopt;
    nlohmann::json first = answers_.front();
    answers_.erase(answers_.begin());
    return first;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
  std::string pending_;
  std::vector<nlohmann::json> answers_;
};

}  // namespace corvane::testkit
