/*
 * Carries calls from a page's script to native code and answers and events back. The injected
 * script posts each call as JSON text; on_message checks the window and its address, and
 * route_call passes the call to the shell or to the command dispatcher. The answer returns through
 * a PendingReply, which settles the page's promise on the main thread, possibly long after the
 * handler has returned. Events go the other way, as generated script that calls __deliver with
 * callback ids. The page's own assets are served here too, through a custom URI scheme.
 */
#include "shell/gtk/bridge.hpp"

#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/page_text.hpp"
#include "shell/bridge_message.hpp"
#include "shell/capabilities.hpp"
#include "shell/gtk/embedded_page.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/shell_calls.hpp"

#include <memory>

namespace corvane {
namespace {

// Callback ids count up from 1 and are what event targets refer to. __deliver removes a once entry
// before calling it, so an event raised from inside the callback cannot run it again, and it
// catches a throw so that the remaining targets still get the event. It is defined before the
// object is frozen and is not enumerable. The click listener passes a web, mail or phone link to
// the opener only when it targets _blank or Ctrl or Shift is held; other clicks keep their normal
// course.
constexpr std::string_view script = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvane;
  const callbacks = new Map();
  let nextCallback = 1;
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args ?? {} })).then(
      (text) => (typeof text === 'string' ? JSON.parse(text) : null),
      (error) => Promise.reject(error && typeof error.message === 'string' ? error.message : String(error)));
  const internals = {
    invoke,
    transformCallback(callback, once) {
      const id = nextCallback++;
      callbacks.set(id, { callback, once: !!once });
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
  };
  Object.defineProperty(internals, '__deliver', {
    value(targets, message) {
      for (const [handlerId, eventId] of targets) {
        const entry = callbacks.get(handlerId);
        if (!entry) continue;
        if (entry.once) callbacks.delete(handlerId);
        try { entry.callback({ event: message.event, id: eventId, payload: message.payload }); }
        catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__CORVANE_INTERNALS__', {
    value: Object.freeze(internals), enumerable: false, configurable: false, writable: false,
  });
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const url = new URL(link.href, location.href);
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => undefined);
  });
})();
)JS";

// One pending answer; WebKit objects are touched on the main thread only.
class PendingReply {
 public:
  // Takes its own references, because a command may answer after the signal handler has returned
  // and its arguments are gone.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would drop the same two references twice.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void finish(const ErrorOr<nlohmann::json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_, result.error().text().c_str());
      return;
    }
    auto text = page_json_text(*result);
    // The answer crosses as a string, which the script's invoke parses again. The reply call does
    // not take over this reference, hence the unref below.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Keeps the label, not a window pointer, so each message looks the window up again and a closed
// one is simply not found.
struct BridgeBinding {
  GtkShell* shell;
  std::string label;
};

// Pages of any other origin never reach the native side.
bool served_by_application(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with("corvane://localhost/");
}

void route_call(GtkShell& shell, ShellWindow& window, const std::string& text, PageReply reply) {
  auto call = parse_bridge_call(text);
  if (!call) {
    reply(std::unexpected(call.error()));
    return;
  }
  auto& [name, args] = *call;
  // The prefix alone picks the route: "plugin:opener|open_url" needs a capability for this
  // window's label, while a name without it goes to the dispatcher with no such check.
  if (name.starts_with("plugin:")) {
    if (!shell_call_allowed(name, window.label)) {
      reply(fail_without_code(fmt::format("{} not allowed on window \"{}\"", name, window.label)));
      return;
    }
    handle_shell_call(shell, window, name, args, std::move(reply));
    return;
  }
  // Commands run on worker threads; their answers come back to the main loop.
  auto answer = [reply](ErrorOr<nlohmann::json> result) {
    // Moved on, not copied: a long list is already its page text by now.
    post_to_main([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
  };
  // A false result means no command has this name, and the page is told so here. That is why the
  // lambda above copies reply instead of moving it.
  if (!invoke_command_dispatch(shell.app(), name, std::move(args), window.label, answer))
    reply(fail(not_found_error(name)));
}

// Returns TRUE on refusals as well, marking the message as handled; the answer itself may follow
// later through the PendingReply.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  // A command's worker can hold the answer's last copy: its WebKit and JSC
  // references must still go back on the main thread.
  auto pending = make_main_shared<PendingReply>(reply, jsc_value_get_context(value));
  // std::function needs a copyable target and PendingReply cannot be copied, so the copies share
  // one through the pointer.
  PageReply answer = [pending](ErrorOr<nlohmann::json> result) { pending->finish(result); };
  ShellWindow* window = binding->shell->find_window(binding->label);
  // Checked before the message is read, so a page from elsewhere gets only the refusal.
  if (!window || !served_by_application(window->view)) {
    answer(fail_without_code("the calling page is not the application's"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(fail_without_code("invalid bridge message"));
    return TRUE;
  }
  // As bytes with their length: a C string would end at a NUL inside the text
  // and route the part before it as if it were the whole message.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* chars = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  // The data pointer can be null for an empty text, which then becomes an empty message. The bytes
  // are copied, so they can be released before routing.
  std::string message(chars ? chars : "", chars ? size : 0);
  if (bytes) g_bytes_unref(bytes);
  route_call(*binding->shell, *window, message, std::move(answer));
  return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_page_asset(embedded_page_assets(), path ? path : "");
  if (!served) {
    log::error("corvane::shell", "cannot serve {}: {}", path ? path : "", served.error());
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // GBytes borrows this buffer without copying it, so the string lives on the heap and is deleted
  // by the free function once the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The engine takes the type from the call above; the page only sees it
  // when it is a header too.
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references made here; the request and the stream hold their own for as long as
  // they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string_view bridge_script() { return script; }

void attach_bridge(GtkShell& shell, std::string label, WebKitUserContentManager* content) {
  // Owned by the signal connection, whose destroy notify deletes it. The shell is a plain pointer
  // and must outlive that connection.
  auto* binding = new BridgeBinding{&shell, std::move(label)};
  g_signal_connect_data(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_message), binding,
                        [](gpointer data, GClosure*) { delete static_cast<BridgeBinding*>(data); },
                        GConnectFlags(0));
  // The name must match both the signal detail above and messageHandlers.corvane in the script, or
  // calls never arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvane", nullptr);
}

void register_page_scheme(WebKitWebContext* context) {
  // The temporary string supplies the terminating NUL that a string_view does not promise, and it
  // lives until the call returns.
  webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(), on_page_request, nullptr, nullptr);
}

// Targets are pairs of callback id and event id: [[3, 7]] runs callback 3 with id 7. The leading
// test makes the script do nothing on a page that has no bridge object.
std::string event_delivery_script(const nlohmann::json& targets, std::string_view event, const nlohmann::json& payload) {
  nlohmann::json message{{"event", event}, {"payload", payload}};
  return fmt::format("window.__CORVANE_INTERNALS__ && window.__CORVANE_INTERNALS__.__deliver({}, {});",
                     page_json_text(targets), page_json_text(message));
}

}  // namespace corvane
