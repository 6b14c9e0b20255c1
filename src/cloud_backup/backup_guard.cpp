/*
 * Keeps one process-wide set of project and plugin pairs being backed up: taking a guard inserts a
 * key, and destroying the guard erases it.
 */
#include "cloud_backup/backup_guard.hpp"

#include <filesystem>
#include <mutex>
#include <set>

namespace corvane::cloud_backup {

namespace {

std::mutex guard_mutex;
std::set<std::string>& running() {
  static std::set<std::string> keys;
  return keys;
}

std::string guard_key(std::string_view project_path, std::string_view plugin_name) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(project_path), ec);
  std::string folder = ec ? std::string(project_path) : canonical.string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  std::string key = folder;
  // The null byte keeps folder and plugin apart: without it, "/a" with "bc" and "/ab" with "c"
  // would both give "/abc".
  key.push_back('\0');
  key.append(plugin_name);
  return key;
}

}  // namespace

CloudBackupGuard::~CloudBackupGuard() {
  // A moved-from guard has an empty key and must not release the entry its successor holds.
  if (key_.empty()) return;
  std::lock_guard guard(guard_mutex);
  running().erase(key_);
}

std::optional<CloudBackupGuard> try_cloud_backup_guard(std::string_view project_path, std::string_view plugin_name) {
  std::string key = guard_key(project_path, plugin_name);
  std::lock_guard guard(guard_mutex);
  if (!running().insert(key).second) return std::nullopt;
  return CloudBackupGuard(std::move(key));
}

}  // namespace corvane::cloud_backup
