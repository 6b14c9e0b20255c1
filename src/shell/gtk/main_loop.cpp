/*
 * Runs work on the thread that called adopt_main_thread, queuing posts from other threads on
 * GLib's default main context. That call must come before other threads start, because the id is a
 * plain variable without a lock.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

#include <thread>

namespace corvane {
namespace {

std::thread::id main_thread_id;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

}  // namespace corvane
