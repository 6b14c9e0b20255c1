#pragma once
// Watching open project folders for changes (inotify). One thread per
// watched project gathers change notices for a short window, tells the
// engine which paths changed (or that it must scan the whole folder) and
// tells the page with `corvane://changed`.
//
// A watch that is not whole (a lost queue, a full watch table, the project
// folder itself moved away) keeps the project in full-scan mode: quick
// status reads trust the reported paths, so while some change could go
// unreported the thread keeps asking for full scans and keeps trying to
// make the watch whole again.

#include "core/app.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"
#include "zarn_client/client_state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Paths gathered within one window; past the caps the batch becomes a
// request for a full scan.
class ChangeBatch {
 public:
  static constexpr std::size_t max_paths = 100;
  static constexpr std::size_t max_bytes = 16000;  // each path's bytes plus one

  void add(const std::string& path);
  void want_full_scan();

  bool empty() const { return !full_scan_ && paths_.empty(); }
  bool full_scan() const { return full_scan_; }
  const std::set<std::string>& paths() const { return paths_; }  // ascending byte order

 private:
  std::set<std::string> paths_;
  std::size_t bytes_ = 0;
  bool full_scan_ = false;
};

struct WatcherOptions {
  // inotify_add_watch, replaceable so tests can make adding a watch fail.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
  std::chrono::milliseconds batch_window{800};
  // How often a watch that is not whole is repaired and a full scan asked for.
  std::chrono::milliseconds repair_interval{1000};
};

class FolderWatch;

// The managed state `watcher`.
class WatcherState {
 public:
  WatcherState(App& app, std::shared_ptr<const Settings> settings, WatcherOptions options = {});
  ~WatcherState();  // stops every watch; the app's thread owner waits for their threads
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  App& app() const { return app_; }
  const Settings& settings() const { return *settings_; }
  const WatcherOptions& options() const { return options_; }

 private:
  friend ErrorOr<void> start_folder_watcher(WatcherState&, const std::string&);
  friend void stop_folder_watcher(WatcherState&, std::string_view);
  friend bool watch_is_whole(WatcherState&, std::string_view);

  App& app_;
  std::shared_ptr<const Settings> settings_;
  WatcherOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FolderWatch>, std::less<>> watches_;  // by path as passed
};

// Watches the folder and starts its thread, replacing an older watch of the
// same path. Fails when the folder itself cannot be watched; an older watch
// then stays.
ErrorOr<void> start_folder_watcher(WatcherState& state, const std::string& project);

// Ends the path's watch; a pending batch is dropped, a report under way
// finishes on its thread. Nothing without one.
void stop_folder_watcher(WatcherState& state, std::string_view project);

// False while the path's watch misses part of the folder (or there is none).
bool watch_is_whole(WatcherState& state, std::string_view project);

// Lets the engine client start and stop watches through its hooks.
void install_watcher_hooks();

// Lets quick status reads of the engine client ask whether the project's
// watch is whole; holds the watcher state weakly, so a state that is gone
// leaves the reads as they were without one.
void install_watch_check(App& app);

}  // namespace corvane
