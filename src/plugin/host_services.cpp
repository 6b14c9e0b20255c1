#include "plugin/host_services.hpp"

#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace corvane::plugin {
namespace {

std::mutex services_mutex;
std::shared_ptr<Keychain> keychain_slot;
BrowserOpener opener_slot;

ErrorOr<void> spawn_url_opener(const std::string& url) {
  char program[] = "xdg-open";
  std::string argument = url;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t child = 0;
  int failed = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
  if (failed != 0) return fail(std::strerror(failed));
  // Reaped on its own thread so that no zombie stays behind; its status is
  // not looked at.
  std::thread([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  }).detach();
  return {};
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
  return opener ? opener(url) : spawn_url_opener(url);
}

}  // namespace corvane::plugin
