/*
 * Plays the status-notifier watcher on the session bus: the constructor exports the watcher
 * object, claims its name and starts a thread whose main loop answers the calls. A registration
 * arriving on that thread is stored in the shared State under its mutex and wakes `wait_for_item`
 * in the test's thread. The destructor stops the loop and joins the thread before it takes down
 * the object, the bus connection and the loop.
 */
#include "tray_host.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::guitest {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_xml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

// `mutex` guards `item`, which both threads use. `running` and `error` are written before the
// thread starts and only read afterwards, so they need no lock. `context` must stay declared
// before `loop`, whose initializer uses it.
struct TrayHost::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string item;
  std::string error;
  bool running = false;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  guint object = 0;
  std::thread thread;
};

namespace {

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<TrayHost::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    std::lock_guard lock(state.mutex);
    // Only the first registration is kept. Sender ":1.7" with item "/Item" becomes ":1.7 /Item";
    // the space keeps the text from being empty, so an empty `item` means that nothing has
    // registered yet.
    if (state.item.empty()) state.item = std::string(sender ? sender : "") + " " + (item ? item : "");
    state.changed.notify_all();
  }
  // Reached for every method, since each call needs one reply; this also uses up the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto& state = *static_cast<TrayHost::State*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::lock_guard lock(state.mutex);
  // The array ends at its first null, so before any registration the answer is an empty list. The
  // lock lasts until the string has been copied into the variant.
  const gchar* items[] = {state.item.empty() ? nullptr : state.item.c_str(), nullptr};
  return g_variant_new_strv(items, -1);
}

const GDBusInterfaceVTable watcher_vtable{on_call, on_get, nullptr, {}};

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

TrayHost::TrayHost() : state_(std::make_unique<State>()) {
  auto& state = *state_;
  // The object's calls are handled in the context that was the thread's
  // default when it was registered: the host's own thread.
  g_main_context_push_thread_default(state.context);
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state.bus) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    state.object = g_dbus_connection_register_object(state.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &watcher_vtable, &state, nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object behind it. A missing bus also ends in the else branch, as `object` is then
  // still 0.
  if (state.object) {
    // 4: take the name or fail, never queue for it.
    GVariant* reply = g_dbus_connection_call_sync(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", watcher_name, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      // In the D-Bus protocol 1 means the caller is now the primary owner; a name held by someone
      // else gives 3 here, a valid reply but no success.
      state.running = answer == 1;
      if (!state.running) state.error = "another watcher owns the name";
    } else {
      state.error = take_error(error);
    }
  } else {
    state.error = take_error(error);
  }
  g_main_context_pop_thread_default(state.context);
  // Calls that arrive before the loop runs wait in the context. Without the name no thread is
  // started, which is why the destructor checks `joinable`.
  if (state.running)
    state.thread = std::thread([&state] {
      g_main_context_push_thread_default(state.context);
      g_main_loop_run(state.loop);
      g_main_context_pop_thread_default(state.context);
    });
}

TrayHost::~TrayHost() {
  auto& state = *state_;
  if (state.thread.joinable()) {
    // The quit is queued in the context and so runs inside the loop. Called directly, it could
    // come before `g_main_loop_run`, which would then start regardless and leave the join waiting
    // forever.
    g_main_context_invoke(
        state.context, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state.loop);
    state.thread.join();
  }
  if (state.object) g_dbus_connection_unregister_object(state.bus, state.object);
  // Closing the connection gives the name up before the next test starts.
  if (state.bus) {
    g_dbus_connection_close_sync(state.bus, nullptr, nullptr);
    g_object_unref(state.bus);
  }
  g_main_loop_unref(state.loop);
  g_main_context_unref(state.context);
}

bool TrayHost::running() const { return state_->running; }

const std::string& TrayHost::error() const { return state_->error; }

std::string TrayHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before waiting, so an item that registered earlier is returned at
  // once; after a timeout `item` is still empty.
  state_->changed.wait_for(lock, timeout, [&] { return !state_->item.empty(); });
  return state_->item;
}

}  // namespace corvane::guitest
