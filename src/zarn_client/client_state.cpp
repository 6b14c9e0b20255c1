/*
 * Keeps the list of open projects and the registry of handles, each under a mutex of its own. An
 * operation takes its project from the list, then the handle's operation lock, and closing is
 * tested at both steps. The registry holds weak pointers: a handle lives as long as someone uses
 * it, and asking for the same path meanwhile gives that same handle.
 */
#include "zarn_client/client_state.hpp"

#include <algorithm>

namespace corvane {

ErrorOr<ProjectRef> lookup_open_project(ZarnClient& client, std::string_view path) {
  std::lock_guard lock(client.open_projects_lock);
  for (const auto& project : client.open_projects) {
    if (project.path != path) continue;
    if (project.handle->closing.load()) return fail(codes::no_project, "project is closing");
    return ProjectRef{project.path, project.handle};
  }
  return fail(codes::no_project, "no project registered");
}

ErrorOr<ProjectLock> lock_project(const ProjectHandlePtr& handle) {
  ProjectLock lock(handle);
  // Tested after the wait, since the project may have begun to close while another operation held
  // the lock.
  if (handle->closing.load()) return fail(codes::no_project, "project is closing");
  return lock;
}

ProjectHandlePtr shared_project_handle(ZarnClient& client, const std::string& path) {
  std::lock_guard lock(client.registry_lock);
  std::erase_if(client.registry, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = client.registry.find(path); it != client.registry.end()) {
    // Can still come back empty after the sweep above: the last owner may drop the handle at any
    // moment without taking registry_lock. A new handle then replaces the entry.
    if (auto handle = it->second.lock()) return handle;
  }
  auto handle = std::make_shared<ProjectHandle>();
  client.registry[path] = handle;
  return handle;
}

void remove_open_project(ZarnClient& client, std::string_view path) {
  std::lock_guard lock(client.open_projects_lock);
  std::erase_if(client.open_projects, [&](const OpenProject& project) { return project.path == path; });
}

std::vector<std::string> open_project_path_strings(ZarnClient& client) {
  std::lock_guard lock(client.open_projects_lock);
  std::vector<std::string> paths;
  for (const auto& project : client.open_projects)
    if (!project.handle->closing.load()) paths.push_back(project.path);
  return paths;
}

// Finds closing projects too, so a folder counts as open until it has left the list.
std::optional<std::string> registered_project_path(ZarnClient& client, std::string_view path) {
  std::lock_guard lock(client.open_projects_lock);
  for (const auto& project : client.open_projects)
    if (project.path == path) return project.path;
  return std::nullopt;
}

ErrorOr<std::string> find_open_project_path(ZarnClient& client, std::string_view path) {
  auto found = registered_project_path(client, path);
  if (!found) return fail(codes::no_project, "no project registered");
  return *found;
}

void request_full_scan(ZarnClient& client, std::string_view path) {
  if (auto project = lookup_open_project(client, path)) project->handle->needs_full_scan.store(true);
}

void request_full_scan_all(ZarnClient& client) {
  std::lock_guard lock(client.open_projects_lock);
  for (const auto& project : client.open_projects) project.handle->needs_full_scan.store(true);
}

}  // namespace corvane
