#pragma once
// What the host functions need from the rest of the application and cannot
// reach through the plugin instance: the keychain and the way to open a URL
// in the user's browser. Process-wide, set once at start-up (tests set
// their own); without a keychain every keychain access fails.

#include "core/error.hpp"
#include "core/keychain.hpp"

#include <functional>
#include <memory>
#include <string>

namespace corvane::plugin {

using BrowserOpener = std::function<ErrorOr<void>(const std::string& url)>;

void set_host_keychain(std::shared_ptr<Keychain> keychain);
// "keychain is not available" until one was set.
ErrorOr<std::shared_ptr<Keychain>> host_keychain();

// The default starts the desktop's URL opener ("xdg-open") without waiting
// for it; its error is the system's description of the failed start.
void set_browser_opener(BrowserOpener opener);
ErrorOr<void> open_in_browser(const std::string& url);

}  // namespace corvane::plugin
