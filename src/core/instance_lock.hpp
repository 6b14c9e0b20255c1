#pragma once
// One process at a time owns an application-data folder: two writers of the
// same settings and histories would undo each other's work.

#include "base/unique_fd.hpp"
#include "core/error.hpp"

#include <filesystem>

namespace corvane {

class InstanceLock {
 public:
  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;

 private:
  base::UniqueFd fd_;
};

// Takes the lock file in the data folder (creating the folder), or fails with
// "instanceRunning::…" when another live process holds it.
ErrorOr<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace corvane
