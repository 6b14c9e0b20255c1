#include "cancel.hpp"
#include "test_seams.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace zarn {
namespace {

volatile std::sig_atomic_t stop_asked = 0;
bool final_step = false;
std::string run_command_name;

void on_stop(int) { stop_asked = 1; }

}  // namespace

void install_cancel_handler() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  action.sa_flags = SA_RESTART;  // reads and writes go on; the run stops at its next look
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return stop_asked && !final_step; }

void check_cancel() {
  if (stop_requested()) throw Cancelled();
}

void begin_final_step() {
  check_cancel();
  final_step = true;
}

void set_run_command(const std::string& command) { run_command_name = command; }

void pause_point(const char* point) {
  static const std::string at = seams::value("PAUSE_AT");
  static const std::string run = seams::value("PAUSE_RUN");
  if (at.empty() || at != point || stop_asked || (!run.empty() && run != run_command_name)) return;
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before the announcement, so a stop sent the moment the test reads it is not missed.
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  const std::string paused = seams::value("PAUSED");
  if (!paused.empty()) {
    const std::string pid = std::to_string(::getpid());
    const std::string temporary = paused + ".part";  // whole once it has its name
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
      ::rename(temporary.c_str(), paused.c_str());
    }
  }
  sigset_t waiting = before;
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  while (!stop_asked) ::sigsuspend(&waiting);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace zarn
