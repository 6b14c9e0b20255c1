#pragma once
// The engine client's state: where `zarn` lives, which folders are open as
// projects, and one shared handle per project folder. Every operation on a
// project starts with lookup_open_project and, when it reads or changes the
// repository or the working files, lock_project.

#include "core/error.hpp"
#include "core/project_identity.hpp"
#include "core/settings.hpp"
#include "zarn_client/history_records.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ProjectHandle {
  std::mutex operation_lock;  // guards no data: serialises engine work on one project

  std::mutex delta_cache_lock;
  // hash -> "revision info --delta" output, shared with its readers: the
  // delta of a first save point of a million files is tens of megabytes.
  std::map<std::string, std::shared_ptr<const std::string>> savepoint_delta_cache;
  // The same, read only to be shown ("--delta --to-show"): never handed to a
  // reader that acts on the lines. A hash is in one of the two at most.
  std::map<std::string, std::shared_ptr<const std::string>> shown_delta_cache;

  std::mutex dir_kind_cache_lock;
  std::map<std::string, std::map<std::string, bool>> dir_kind_cache;  // hash -> path -> is folder

  std::mutex branch_history_lock;
  std::vector<SavepointInfo> branch_history_cache;  // newest first

  std::atomic<bool> closing{false};
  // A fresh handle owes a full scan: nothing watched the folder before it. The engine checks every
  // file against what its last clean scan proved (size, modification time, inode) and reads only
  // what differs, leaving its kept scan unwritten when nothing did: in a folder unchanged since the
  // last session the first status costs a walk of it.
  std::atomic<bool> needs_full_scan{true};
  std::atomic<bool> save_in_progress{false};
  std::atomic<bool> cancel_requested{false};
};

using ProjectHandlePtr = std::shared_ptr<ProjectHandle>;

struct OpenProject {
  std::string path;  // exactly as given when opened; the key of every look-up
  ProjectDirectoryIdentity identity;
  ProjectHandlePtr handle;
};

class ZarnClient {
 public:
  ZarnClient(std::optional<std::filesystem::path> engine_path, std::shared_ptr<const Settings> settings)
      : engine_path_(std::move(engine_path)), settings_(std::move(settings)) {}

  std::optional<std::filesystem::path> engine_path() const {
    std::lock_guard lock(engine_path_lock_);
    return engine_path_;
  }
  const std::filesystem::path& settings_path() const { return settings_->path(); }

  // The open list; opens hold it across their whole run, everyone else only
  // for short scans and edits.
  std::mutex open_projects_lock;
  std::vector<OpenProject> open_projects;

  std::mutex rollback_failed_lock;
  std::vector<std::string> rollback_failed_paths;

  std::mutex registry_lock;
  std::map<std::string, std::weak_ptr<ProjectHandle>> registry;

 private:
  mutable std::mutex engine_path_lock_;
  std::optional<std::filesystem::path> engine_path_;
  std::shared_ptr<const Settings> settings_;
};

struct ProjectRef {
  std::string path;  // as registered
  ProjectHandlePtr handle;
};

// "noProject::no project registered" / "noProject::project is closing".
ErrorOr<ProjectRef> lookup_open_project(ZarnClient& client, std::string_view path);

// Holds the handle's operation lock until dropped.
class ProjectLock {
 public:
  explicit ProjectLock(ProjectHandlePtr handle) : handle_(std::move(handle)), guard_(handle_->operation_lock) {}
  ProjectLock(ProjectLock&&) = default;

 private:
  ProjectHandlePtr handle_;
  std::unique_lock<std::mutex> guard_;
};

// Waits for the operation lock; refuses once the project is closing.
ErrorOr<ProjectLock> lock_project(const ProjectHandlePtr& handle);

// The one living handle of this path text, or a new one.
ProjectHandlePtr shared_project_handle(ZarnClient& client, const std::string& path);

void remove_open_project(ZarnClient& client, std::string_view path);

// Registered paths of the projects that are not closing, in opening order.
std::vector<std::string> open_project_path_strings(ZarnClient& client);

std::optional<std::string> registered_project_path(ZarnClient& client, std::string_view path);

// The project path as registered, for queries that need neither the handle
// nor the closing check.
ErrorOr<std::string> find_open_project_path(ZarnClient& client, std::string_view path);

// Sets needs_full_scan of an open project; an unknown path is ignored.
void request_full_scan(ZarnClient& client, std::string_view path);

// Sets needs_full_scan of every open project.
void request_full_scan_all(ZarnClient& client);

}  // namespace corvane
