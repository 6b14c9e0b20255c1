#pragma once
// One process at a time owns an application-data folder: two writers of the
// same settings and histories would undo each other's work.

#include "core/error.hpp"

#include <filesystem>

namespace corvane {

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// Takes the lock file in the data folder (creating the folder), or fails with
// "instanceRunning::…" when another live process holds it.
ErrorOr<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace corvane
