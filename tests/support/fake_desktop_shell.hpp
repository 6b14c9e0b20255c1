/*
 * Stands in for the desktop by keeping plain state and a text log. Requests that succeed go
 * through note into calls, in order, so a test can compare the log with exact strings. The queries
 * has_window, has_tray and tray_available answer from windows, tray and tray_host, which a test
 * may set beforehand, and leave no entry.
 */
#pragma once
// A desktop shell that records what the application asks of it.

#include "core/desktop_shell.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::testkit {

// Records what the application asked of the desktop.
struct FakeShell : DesktopShell {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<WindowSpec> created;
  std::set<std::string> windows;
  bool tray = false;
  // Cleared, it makes build_tray fail, yet tray_available still answers true while tray is set.
  bool tray_host = true;  // a status-notifier host runs

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
  bool bring_forward(std::string_view label, BringForward steps) override {
    // An unknown label returns false and leaves no entry in calls.
    if (!windows.contains(std::string(label))) return false;
    note(fmt::format("forward {} show={} unminimize={} focus={}", label, steps.show, steps.unminimize, steps.focus));
    return true;
  }
  ErrorOr<void> create_window(const WindowSpec& spec) override {
    // Creating the same label twice gives two entries in created but one in windows.
    created.push_back(spec);
    windows.insert(spec.label);
    note("create " + spec.label);
    return {};
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    note(fmt::format("emit_to {} {} {}", label, event, payload.dump()));
  }
  void show_main_window() override { note("show main"); }
  void hide_main_window() override { note("hide main"); }
  void exit_application() override { note("exit"); }
  bool has_tray() override { return tray; }
  bool tray_available() override { return tray || tray_host; }
  ErrorOr<void> build_tray() override {
    // The refusal comes before tray is set or anything is noted, so a failed build leaves no
    // trace.
    if (!tray_host) return fail("trayUnavailable", "no status notifier host is running on this desktop");
    tray = true;
    note("build tray");
    return {};
  }
  void remove_tray() override {
    tray = false;
    note("remove tray");
  }
  void set_tray_tooltip(const std::string& text) override { note("tooltip " + text); }
  void request_attention(std::string_view label) override { note(fmt::format("attention {}", label)); }
};

}  // namespace corvane::testkit
