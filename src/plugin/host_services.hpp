#pragma once
// What the host functions need from the rest of the application and cannot
// reach through the plugin instance: the keychain and the way to open a URL
// in the user's browser. Process-wide, set once at start-up (tests set
// their own); without a keychain every keychain access fails, without an
// opener every browser opening.

#include "core/background_threads.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::plugin {

using BrowserOpener = std::function<ErrorOr<void>(const std::string& url)>;

void set_host_keychain(std::shared_ptr<Keychain> keychain);
// "keychain is not available" until one was set.
ErrorOr<std::shared_ptr<Keychain>> host_keychain();

// Fails until an opener was set.
void set_browser_opener(BrowserOpener opener);
ErrorOr<void> open_in_browser(const std::string& url);

// Starts the desktop's URL opener ("xdg-open") without waiting for it; its
// error is the system's description of the failed start. The child has the
// standard streams only and is reaped on a thread of `threads`, which must
// outlive every use. One opener runs at a time: while the last one has not
// ended, another opening fails with `browser_still_opening`, so no plugin
// can start processes or threads faster than they end.
inline constexpr std::string_view browser_still_opening = "the browser opened before has not finished starting";
BrowserOpener desktop_browser_opener(BackgroundThreads& threads);

}  // namespace corvane::plugin
