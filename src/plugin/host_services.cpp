#include "plugin/host_services.hpp"

#include "base/child_process.hpp"
#include "base/errno_text.hpp"

#include <atomic>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::plugin {
namespace {

std::mutex services_mutex;
std::shared_ptr<Keychain> keychain_slot;
BrowserOpener opener_slot;

// xdg-open ends once it has handed the URL on or, where it runs the browser
// itself, when the browser closes. It is reaped so that no zombie stays
// behind, but quitting does not wait for the browser: asked to stop, the
// reaper leaves the child to the end of the process. True once collected.
bool reap_when_ended(pid_t child, const std::stop_token& stop) {
  constexpr std::chrono::milliseconds look_again{200};
  // Looked at once more after a stop: a child that has just ended is still
  // collected.
  for (bool go_on = true;; go_on = pause_unless_stopped(stop, look_again)) {
    if (::waitpid(child, nullptr, WNOHANG) != 0) return true;
    if (!go_on) return false;
  }
}

// The child gets nothing of the program but its error stream: the headless
// runner's standard input and output are its protocol, which an opener or a
// browser it runs must never read or write.
ErrorOr<pid_t> spawn_opener(const std::string& url) {
  base::ChildOptions streams{.error = STDERR_FILENO, .search_path = true};
  auto child = base::spawn_child("xdg-open", {url}, streams);
  if (!child) return fail_without_code(base::errno_text(child.error()));
  return *child;
}

}  // namespace

void set_host_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(services_mutex);
  keychain_slot = std::move(keychain);
}

ErrorOr<std::shared_ptr<Keychain>> host_keychain() {
  std::lock_guard lock(services_mutex);
  if (!keychain_slot) return fail_without_code("keychain is not available");
  return keychain_slot;
}

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(services_mutex);
  opener_slot = std::move(opener);
}

ErrorOr<void> open_in_browser(const std::string& url) {
  BrowserOpener opener;
  {
    std::lock_guard lock(services_mutex);
    opener = opener_slot;
  }
  if (!opener) return fail_without_code("no way to open a browser was set up");
  return opener(url);
}

BrowserOpener desktop_browser_opener(BackgroundThreads& threads) {
  // Set from a start until its child was collected.
  auto opening = std::make_shared<std::atomic<bool>>(false);
  return [&threads, opening](const std::string& url) -> ErrorOr<void> {
    if (opening->exchange(true)) return fail_without_code(std::string(browser_still_opening));
    auto child = spawn_opener(url);
    if (!child) {
      opening->store(false);
      return fail(child.error());
    }
    // Refused only while quitting: the browser is on its way, the child goes
    // with the process, and nothing more is opened.
    (void)threads.start("browser opener", [child = *child, opening](std::stop_token stop) {
      if (reap_when_ended(child, stop)) opening->store(false);
    });
    return {};
  };
}

}  // namespace corvane::plugin
