#include "plugin/host_services.hpp"

#include "base/errno_text.hpp"

#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace corvane::plugin {
namespace {

std::mutex services_mutex;
std::shared_ptr<Keychain> keychain_slot;
BrowserOpener opener_slot;

// xdg-open ends once it has handed the URL on or, where it runs the browser
// itself, when the browser closes. It is reaped so that no zombie stays
// behind, but quitting does not wait for the browser: asked to stop, the
// reaper leaves the child to the end of the process.
void reap_when_ended(pid_t child, const std::stop_token& stop) {
  constexpr std::chrono::milliseconds look_again{200};
  bool go_on = true;
  // Looked at once more after a stop: a child that has just ended is still
  // collected.
  while (::waitpid(child, nullptr, WNOHANG) == 0 && go_on) go_on = pause_unless_stopped(stop, look_again);
}

}  // namespace

void set_host_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(services_mutex);
  keychain_slot = std::move(keychain);
}

ErrorOr<std::shared_ptr<Keychain>> host_keychain() {
  std::lock_guard lock(services_mutex);
  if (!keychain_slot) return fail("keychain is not available");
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
  if (!opener) return fail("no way to open a browser was set up");
  return opener(url);
}

BrowserOpener desktop_browser_opener(BackgroundThreads& threads) {
  return [&threads](const std::string& url) -> ErrorOr<void> {
    char program[] = "xdg-open";
    std::string argument = url;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t child = 0;
    int failed = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
    if (failed != 0) return fail(base::errno_text(failed));
    // Refused only while quitting: the browser is on its way, and the child
    // goes with the process.
    (void)threads.start("browser opener", [child](std::stop_token stop) { reap_when_ended(child, stop); });
    return {};
  };
}

}  // namespace corvane::plugin
