#pragma once
// How a page reaches the native side: the bridge object injected at
// document start, the script message handler that answers its calls, and
// the application's own URI scheme that serves the page.

#include "core/error.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

class GtkShell;

using PageReply = std::function<void(ErrorOr<nlohmann::json>)>;

// Defines `window.__CORVANE_INTERNALS__` (invoke, transformCallback,
// unregisterCallback). Calls and answers cross as JSON texts, which keeps
// member order both ways; a failure reaches the page as the error text.
std::string_view bridge_script();

// Answers the window's calls: the program's commands through the
// dispatcher, the shell's own calls after the capability check.
void attach_bridge(GtkShell& shell, std::string label, WebKitUserContentManager* content);

void register_page_scheme(WebKitWebContext* context);

// The script that hands one event to the listed page callbacks.
std::string event_delivery_script(const nlohmann::json& targets, std::string_view event, const nlohmann::json& payload);

}  // namespace corvane
