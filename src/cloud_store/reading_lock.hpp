#pragma once
// The shared lock of work that only reads the target (a restore, a
// verification), which must still run on a target too full to store the
// lock's own object: the user whose quota is used up needs the files back
// most of all.

#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/storage_full.hpp"

namespace corvane {

// Runs the body under the shared lock. When the lock's object could not be
// stored because the target is full, the body runs without an object of its
// own (a full target gives no store time to judge other lock objects by, so
// they are not judged). That is safe for a body
// that only reads: every object it uses is opened under the backup key and
// checked against its identifier (the manifest is sealed, each shard, chunk
// list and chunk authenticated against its id), so a deletion that starts
// meanwhile, unaware of it, can only take objects away and make it fail,
// never hand it other bytes. And a deletion takes an exclusive lock whose
// object the full target refuses too, so it cannot start while the target
// stays full.
template <typename T>
ErrorOr<T> run_reading_under_shared_lock(const CloudLayout& layout, std::string_view device_id,
                                         const LockOptions& options,
                                         const std::function<ErrorOr<T>(const CloudLockHold&)>& body) {
  bool ran = false;
  auto result = run_under_cloud_lock<T>(layout, LockMode::Shared, device_id, options,
                                        [&](const CloudLockHold& hold) -> ErrorOr<T> {
                                          ran = true;
                                          return body(hold);
                                        });
  if (result || ran || !is_cloud_storage_full(result.error())) return result;
  log::warn("corvane::cloud_lock", "the cloud storage is full; reading without a lock object of its own");
  CloudLockHold unheld(layout.clock(), options, layout.clock().since_boot());
  return body(unheld);
}

}  // namespace corvane
