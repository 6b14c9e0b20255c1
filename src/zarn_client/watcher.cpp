#include "zarn_client/watcher.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "core/log.hpp"
#include "core/project_settings.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvane {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void ChangeBatch::add(const std::string& path) {
  if (full_scan_) return;
  if (paths_.insert(path).second) bytes_ += path.size() + 1;
  if (paths_.size() > max_paths || bytes_ > max_bytes) want_full_scan();
}

void ChangeBatch::want_full_scan() {
  full_scan_ = true;
  paths_.clear();
  bytes_ = 0;
}

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t structural_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool is_managed_name(std::string_view name) { return name == ".zarn" || name == ".corvane"; }

std::string child_path(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

bool is_below(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

// One inotify instance over every folder of a project (never inside `.zarn`
// or `.corvane`), and the thread that reads it. The thread keeps the watch
// alive: a stopped watch may still be finishing a report, and a stop never
// waits for it, since the stopper may hold the operation lock the report is
// waiting for. The application's thread owner waits for it when quitting.
class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
 public:
  FolderWatch(App& app, std::shared_ptr<const Settings> settings, const WatcherOptions& options, std::string project)
      : app_(app), settings_(std::move(settings)), options_(options), project_(std::move(project)) {
    if (!options_.add_watch) options_.add_watch = ::inotify_add_watch;
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  ErrorOr<void> open() {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    stop_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd_.valid() || !stop_fd_.valid())
      return fail(codes::watch_failed, fmt::format("cannot watch {}: {}", project_, base::errno_text(errno)));
    int root = options_.add_watch(fd_.get(), project_.c_str(), watch_mask);
    if (root < 0) return fail(codes::watch_failed, fmt::format("cannot watch {}: {}", project_, base::errno_text(errno)));
    root_wd_ = root;
    remember(root, "");
    if (!watch_children("", nullptr)) degrade();
    return {};
  }

  ErrorOr<void> start_thread() {
    auto started = app_.threads().start("watch " + project_, [self = shared_from_this()](std::stop_token quitting) {
      std::stop_callback stop(quitting, [&self] { self->request_stop(); });
      self->run();
    });
    if (!started) return fail(codes::watch_failed, fmt::format("cannot start the watcher of {}: {}", project_, started.error()));
    return {};
  }

  void request_stop() {
    if (stopping_.exchange(true) || !stop_fd_.valid()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_.get(), &one, sizeof one);
  }

  bool whole() const { return !incomplete_.load(); }

 private:
  void run() {
    load_patterns();
    while (!stopping_.load()) {
      auto now = Clock::now();
      std::optional<Clock::time_point> wake = deadline_;
      if (incomplete_.load() && (!wake || next_repair_ < *wake)) wake = next_repair_;
      int timeout = -1;
      if (wake) timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()));
      std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) break;
      if (stopping_.load()) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) read_events();
      now = Clock::now();
      if (incomplete_.load() && now >= next_repair_) repair();
      if (!deadline_ && !batch_.empty()) deadline_ = Clock::now() + options_.batch_window;
      if (deadline_ && Clock::now() >= *deadline_) {
        ChangeBatch batch = std::exchange(batch_, {});
        deadline_.reset();
        report(batch);
      }
    }
  }

  void load_patterns() {
    matcher_.emplace(effective_excluded_patterns(settings_->path(), fs::path(project_)));
    patterns_loaded_ = Clock::now();
  }

  void read_events() {
    if (Clock::now() - patterns_loaded_ >= std::chrono::seconds(1)) load_patterns();
    alignas(inotify_event) std::array<char, 65536> buffer;
    while (true) {
      ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got <= 0) return;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Notices were lost, among them perhaps folders that now go unwatched.
      batch_.want_full_scan();
      if (!watch_children("", nullptr)) degrade();
      return;
    }
    auto folder = dirs_by_wd_.find(event.wd);
    if (folder == dirs_by_wd_.end()) return;
    if (event.mask & IN_IGNORED) {
      forget(event.wd);
      if (event.wd == root_wd_) lose_root();
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (event.wd == root_wd_) lose_root();
      return;  // a sub-folder's removal or move is reported by its parent
    }
    if (event.len == 0) return;
    const std::string path = child_path(folder->second, event.name);
    const bool is_folder = event.mask & IN_ISDIR;
    if (!(event.mask & structural_events) && is_folder) return;
    if (is_folder && (event.mask & IN_MOVED_FROM)) unwatch_below(path);
    if (is_folder && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !is_managed_name(event.name)) {
      // Files made before the new folder's watch existed are reported from
      // a listing, so none is missed.
      if (!watch_folder(path) || !watch_children(path, &batch_)) degrade();
    }
    accept(path, batch_);
  }

  void accept(const std::string& path, ChangeBatch& batch) {
    // The path is the names the system gave us, byte for byte: a backslash
    // in one is no separator, and bytes outside UTF-8 name the file too.
    if (matcher_ && matcher_->is_excluded(path)) return;
    batch.add(path);
  }

  // Watches the folder; false only when the watch table refused it (a folder
  // that vanished meanwhile is reported by its parent).
  bool watch_folder(const std::string& path) {
    int wd = options_.add_watch(fd_.get(), (fs::path(project_) / path).c_str(), watch_mask | IN_DONT_FOLLOW);
    if (wd >= 0) {
      remember(wd, path);
      return true;
    }
    return errno == ENOENT || errno == ENOTDIR;
  }

  // Watches every folder below `path`; with `report`, every entry found
  // there joins it as a change.
  bool watch_children(const std::string& path, ChangeBatch* report) {
    std::error_code ec;
    fs::directory_iterator entries(fs::path(project_) / path, ec);
    if (ec) return true;  // gone or unreadable: its parent reports what happened
    bool whole = true;
    for (const auto& entry : entries) {
      std::string name = entry.path().filename().string();
      std::string child = child_path(path, name);
      if (report) accept(child, *report);
      std::error_code kind_error;
      if (entry.symlink_status(kind_error).type() != fs::file_type::directory || is_managed_name(name)) continue;
      if (!watch_folder(child)) whole = false;
      else if (!watch_children(child, report)) whole = false;
    }
    return whole;
  }

  void remember(int wd, const std::string& path) {
    if (auto old = wd_by_dir_.find(path); old != wd_by_dir_.end() && old->second != wd) dirs_by_wd_.erase(old->second);
    dirs_by_wd_[wd] = path;
    wd_by_dir_[path] = wd;
  }

  void forget(int wd) {
    auto it = dirs_by_wd_.find(wd);
    if (it == dirs_by_wd_.end()) return;
    if (auto by_dir = wd_by_dir_.find(it->second); by_dir != wd_by_dir_.end() && by_dir->second == wd)
      wd_by_dir_.erase(by_dir);
    dirs_by_wd_.erase(it);
  }

  // A folder moved away keeps its watches, which would then report under
  // the old name.
  void unwatch_below(const std::string& path) {
    std::vector<int> gone;
    for (const auto& [wd, dir] : dirs_by_wd_)
      if (is_below(dir, path)) gone.push_back(wd);
    for (int wd : gone) {
      ::inotify_rm_watch(fd_.get(), wd);
      forget(wd);
    }
  }

  void lose_root() {
    std::vector<int> all;
    for (const auto& entry : dirs_by_wd_) all.push_back(entry.first);
    for (int wd : all) ::inotify_rm_watch(fd_.get(), wd);
    dirs_by_wd_.clear();
    wd_by_dir_.clear();
    root_wd_ = -1;
    batch_.want_full_scan();
    degrade();
  }

  void degrade() {
    if (!incomplete_.exchange(true))
      log::warn("corvane::watcher", "the watch of {} is incomplete; its status is read with full scans", project_);
    batch_.want_full_scan();
    next_repair_ = Clock::now() + options_.repair_interval;
  }

  void repair() {
    bool whole = true;
    if (root_wd_ < 0) {
      int root = options_.add_watch(fd_.get(), project_.c_str(), watch_mask);
      if (root >= 0) {
        root_wd_ = root;
        remember(root, "");
      } else {
        whole = false;
      }
    }
    if (whole) whole = watch_children("", nullptr);
    if (whole) {
      incomplete_.store(false);
      // What changed while the watch was incomplete is unknown.
      batch_.want_full_scan();
      return;
    }
    next_repair_ = Clock::now() + options_.repair_interval;
    if (auto client = app_.state<ZarnClient>()) request_full_scan(*client, project_);
  }

  void report(const ChangeBatch& batch) {
    if (batch.empty() || stopping_.load()) return;
    if (auto client = app_.state<ZarnClient>()) {
      if (batch.full_scan()) request_full_scan(*client, project_);
      else mark_paths_dirty(*client, project_, {batch.paths().begin(), batch.paths().end()});
    }
    if (stopping_.load()) return;  // closed while the report waited for the project
    app_.emit("corvane://changed", nlohmann::json(project_));
  }

  App& app_;
  std::shared_ptr<const Settings> settings_;
  WatcherOptions options_;
  const std::string project_;
  base::UniqueFd fd_;
  base::UniqueFd stop_fd_;
  int root_wd_ = -1;
  std::map<int, std::string> dirs_by_wd_;  // project-relative, "" for the folder itself
  std::map<std::string, int> wd_by_dir_;
  std::optional<ExcludeMatcher> matcher_;
  Clock::time_point patterns_loaded_;
  ChangeBatch batch_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point next_repair_;
  std::atomic<bool> incomplete_{false};
  std::atomic<bool> stopping_{false};
};

WatcherState::WatcherState(App& app, std::shared_ptr<const Settings> settings, WatcherOptions options)
    : app_(app), settings_(std::move(settings)), options_(std::move(options)) {}

WatcherState::~WatcherState() {
  std::lock_guard lock(mutex_);
  for (auto& [path, watch] : watches_) watch->request_stop();
}

ErrorOr<void> start_folder_watcher(WatcherState& state, const std::string& project) {
  auto watch = std::make_shared<FolderWatch>(state.app(), state.settings_, state.options(), project);
  TRY(watch->open());
  TRY(watch->start_thread());
  {
    std::lock_guard lock(state.mutex_);
    auto& slot = state.watches_[project];
    if (slot) slot->request_stop();
    slot = std::move(watch);
  }
  // Nothing reported what changed before the new watch was in place (while
  // none ran, or in a replaced watch's batch that its stop drops), so the
  // next status reads the whole folder. Asked after the watch is in place:
  // a scan already running keeps it owed.
  if (auto client = state.app().state<ZarnClient>()) request_full_scan(*client, project);
  return {};
}

void stop_folder_watcher(WatcherState& state, std::string_view project) {
  std::lock_guard lock(state.mutex_);
  auto it = state.watches_.find(project);
  if (it == state.watches_.end()) return;
  it->second->request_stop();
  state.watches_.erase(it);
}

bool watch_is_whole(WatcherState& state, std::string_view project) {
  std::lock_guard lock(state.mutex_);
  auto it = state.watches_.find(project);
  return it != state.watches_.end() && it->second->whole();
}

void install_watcher_hooks() {
  auto& hooks = engine_client_hooks();
  hooks.start_folder_watcher = [](App& app, const std::string& project) {
    if (auto watcher = app.state<WatcherState>()) {
      if (auto started = start_folder_watcher(*watcher, project); !started)
        log::warn("corvane::watcher", "{}", started.error());
    }
  };
  hooks.stop_folder_watcher = [](App& app, const std::string& project) {
    if (auto watcher = app.state<WatcherState>()) stop_folder_watcher(*watcher, project);
  };
}

void install_watch_check(App& app) {
  engine_client_hooks().watch_is_whole = [watcher = std::weak_ptr<WatcherState>(app.state<WatcherState>())](
                                             const std::string& project) {
    auto state = watcher.lock();
    return !state || watch_is_whole(*state, project);
  };
}

}  // namespace corvane
