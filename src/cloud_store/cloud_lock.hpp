#pragma once
// Lock objects on a backup target that keep devices sharing one backup key
// out of each other's way: backups, restores and verifications share the
// lock, deletions hold it alone. A holder rewrites its object every minute;
// one not rewritten for 15 minutes no longer counts. The protocol lives here
// once; every operation that needs the lock runs its body through
// run_under_cloud_lock.

#include "base/caught.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {

enum class LockMode { Shared, Exclusive };
std::string_view lock_mode_word(LockMode mode);

struct LockOptions {
  std::int64_t stale_after_ms = 900'000;
  std::chrono::milliseconds refresh_period{60'000};
  std::chrono::milliseconds settle_delay{2'000};
  // A holder stops trusting its lock this long before others would judge
  // it stale, so that it never writes under a lock they may ignore.
  std::chrono::milliseconds hold_margin{120'000};
};

inline const Error cloud_busy_error{codes::cloud_busy, "another backup, restore or delete is using this cloud storage"};
inline constexpr std::string_view lock_not_created_error = "failed to create the cloud lock";

struct LockLocation {
  const CloudLayout& layout;
  CloudPath path;  // the key folder's "locks"
};

struct LockEntry {
  std::optional<std::int64_t> modified_ms;
  std::string handle;
  std::string name;
};

// The files named "shared-…" or "exclusive-…", in listing order.
std::vector<LockEntry> filter_lock_entries(std::span<const CloudEntry> entries);
// The live entries other than the own one that conflict with the wanted
// mode, judged at `store_now_ms`: a time the store gave (the modified time
// of an object just written), never a device's clock, which may be hours
// off. An entry without a modified time, or one from the future, is live;
// without a store time every entry is.
std::vector<LockEntry> collect_conflicting_locks(std::span<const LockEntry> entries,
                                                 std::optional<std::string_view> own_name,
                                                 std::optional<std::int64_t> store_now_ms, std::int64_t stale_after_ms,
                                                 bool exclusive);

// Stores the object in the location's folder (replacing one of that name),
// resolving the folder once more when its cached handle turned stale.
// Answers the stored entry, with the store's time when it gives one.
ErrorOr<CloudEntry> put_object_at_path(const LockLocation& location, const std::string& name,
                                       std::span<const std::uint8_t> bytes);

// Whether the lock a body runs under still holds: not lost to another
// device, and rewritten recently enough that no other device can judge it
// stale yet. The age is measured on the boot clock from before the last
// store began, so it counts a suspended machine's sleep and is never less
// than the age the store's time gives the object. Bodies ask before they
// write or delete.
class CloudLockHold {
 public:
  CloudLockHold(CloudClock& clock, const LockOptions& options, std::chrono::nanoseconds stored_since_boot,
                std::optional<std::int64_t> store_time_ms = std::nullopt)
      : clock_(clock),
        options_(options),
        last_stored_ns_(stored_since_boot.count()),
        store_time_ms_(store_time_ms.value_or(no_store_time)) {}

  bool holds() const;
  // Old enough that another device may have judged it stale: never trusted again.
  bool expired() const;
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  void mark_lost() { lost_.store(true, std::memory_order_release); }
  void stored(std::chrono::nanoseconds since_boot, std::optional<std::int64_t> store_time_ms) {
    last_stored_ns_.store(since_boot.count(), std::memory_order_release);
    if (store_time_ms) store_time_ms_.store(*store_time_ms, std::memory_order_release);
  }
  // The store's time of the object's latest write, where the store gave one:
  // a "now" on the store's clock for the body's own age rules.
  std::optional<std::int64_t> store_time_ms() const {
    std::int64_t ms = store_time_ms_.load(std::memory_order_acquire);
    if (ms == no_store_time) return std::nullopt;
    return ms;
  }

 private:
  static constexpr std::int64_t no_store_time = INT64_MIN;
  std::chrono::nanoseconds age() const;

  CloudClock& clock_;
  LockOptions options_;
  std::atomic<bool> lost_{false};
  std::atomic<std::int64_t> last_stored_ns_;
  std::atomic<std::int64_t> store_time_ms_;
};

struct HeldLockObject {
  std::string name;
  std::string handle;
  std::chrono::nanoseconds stored_since_boot;  // taken before the object was sent
  std::optional<std::int64_t> store_time_ms;
};

// Read-only work that may run beside the settle wait: it starts on a thread
// of its own once the own object is stored, and has ended before the lock is
// held or its failure is returned. What it read is a guess about the target
// (see take_cloud_lock): its holder confirms under the lock whatever it
// relies on.
using SettleWork = std::function<void()>;

// The protocol up to holding: check, create, settle, check again. Every
// judgement of another object's age is made on the store's clock: the time
// the store gave the own object stands for "now", so devices whose clocks
// are hours apart judge one object alike. The first listing comes before any
// store time is known: only objects that are live at any time (those without
// a modified time) refuse the lock there, without writing; the rest of that
// listing is judged against the own object's time as soon as it is stored,
// and a live conflict then removes it and refuses at once. A conflict that
// waiting does not end (an object without a time, or one dated ahead of the
// store's clock) is refused as "cloudLockStuck" rather than "cloudBusy".
//
// The lock keeps conflicting bodies apart as long as a listing shows every
// object stored at least the settle delay before the listing began, and none
// deleted before it began. Of two devices whose requests conflict, the one
// whose object was stored second lists again a settle delay later and sees
// the other's object, unless that device has given it up or released it by
// then: so a body starts only once every conflicting body that began before
// it has ended, and none begins while it runs.
//
// A listing made before the second check has no such guarantee, even beside
// a quiet first check: listings may show new objects late (many object
// stores do). A deletion whose object was stored just before this device's
// first check and not yet listed there can pass its own second check before
// this device's object shows, run, and release before this device's second
// check. What `settling` read may then predate that deletion's work: a holder
// must list again, once it holds the lock, whatever the reading found stored
// before it relies on it (the backup's upload does so for every chunk the
// reading took as stored, before its manifest goes).
ErrorOr<HeldLockObject> take_cloud_lock(const LockLocation& location, LockMode mode, std::string_view device_id,
                                        const LockOptions& options, const SettleWork& settling = {});
// Deletes the own object; a failure is only logged.
void release_cloud_lock(const LockLocation& location, const HeldLockObject& own);

// The stop signal of a refresh thread; its scope sets it when the body ends.
struct RefreshStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  void stop();
};

// The heartbeat: every refresh period it checks that the own object still
// exists and rewrites it with the next count. An object that is gone (the
// lock was cleared or taken as stale), or one that went unrefreshed long
// enough for others to judge it stale (a suspended machine, failing
// rewrites), is never brought back: the hold is marked lost and the thread
// ends.
void refresh_cloud_lock(RefreshStop& stop, const LockOptions& options, const LockLocation& location,
                        const std::string& own_name, CloudLockHold& hold);

// Runs the refresh thread for as long as it lives.
class LockRefreshScope {
 public:
  LockRefreshScope(const LockOptions& options, const LockLocation& location, const std::string& own_name,
                   CloudLockHold& hold);
  ~LockRefreshScope();
  LockRefreshScope(const LockRefreshScope&) = delete;
  LockRefreshScope& operator=(const LockRefreshScope&) = delete;
  // "failed to spawn thread: …" when the thread could not start.
  const std::optional<Error>& start_error() const { return start_error_; }

 private:
  RefreshStop stop_;
  std::thread thread_;
  std::optional<Error> start_error_;
};

// The whole protocol around a body: take the lock in that mode on the
// layout's key, run the body with the heartbeat going, release.
template <typename T>
ErrorOr<T> run_under_cloud_lock(const CloudLayout& layout, LockMode mode, std::string_view device_id,
                                const LockOptions& options, const std::function<ErrorOr<T>(const CloudLockHold&)>& body,
                                const SettleWork& settling = {}) {
  LockLocation location{layout, locks_folder_path(layout.key_id())};
  HeldLockObject own = TRY(take_cloud_lock(location, mode, device_id, options, settling));
  CloudLockHold hold(layout.clock(), options, own.stored_since_boot, own.store_time_ms);
  // A throw in the body is its failure: the heartbeat ends and the lock is
  // released on that path too.
  auto result = base::run_caught("the work under the cloud lock failed", [&]() -> ErrorOr<T> {
    LockRefreshScope scope(options, location, own.name, hold);
    if (scope.start_error()) return fail(*scope.start_error());
    return body(hold);
  });
  release_cloud_lock(location, own);
  return result;
}

// Deletes every lock object of the layout's key, whoever holds it; stops at
// the first failed deletion. Answers how many were deleted.
ErrorOr<std::size_t> clear_lock_objects(const CloudLayout& layout);

// Running cloud backups: raised and lowered by the cloud backups themselves,
// read by the quit handling.
std::atomic<std::uint32_t>& cloud_backup_busy_count();
// Set when the user quits during a backup; the uploads stop when they see it.
std::atomic<bool>& cloud_backup_cancel_requested();

// Counts one running cloud backup (manual or scheduled) in the busy count
// the quit handling reads; the first of them clears a cancel request left
// from before.
class CloudBackupBusyScope {
 public:
  CloudBackupBusyScope();
  ~CloudBackupBusyScope();
  CloudBackupBusyScope(const CloudBackupBusyScope&) = delete;
  CloudBackupBusyScope& operator=(const CloudBackupBusyScope&) = delete;
};

// The lock's part of a backup run's progress.
struct LockProgress {
  std::string phase;  // "checking_remote", "completed", "failed"
  std::optional<std::string> error;
  bool finished = false;
};
using LockProgressSink = std::function<void(const LockProgress&)>;
using LockedBackupBody = std::function<ErrorOr<void>(const CloudLayout&, const CloudLockHold&)>;
// The body's read-only look at the target, on the body's layout, beside the
// settle wait (see SettleWork); the body finds its results once it runs.
using LockedBackupLookahead = std::function<void(const CloudLayout&)>;

// A backup run: counted as busy, refused for a revoked key or device
// ("deviceRevoked::{record}|{revoked_by_name}|{revoked_at}"), the key folder
// made when missing, the body run under the shared lock. The scheduled run
// (the second form) reports no progress. `folders` are those the run looked
// up before it took the lock; its device, project and revocation folders are
// looked up again under the lock, as another device may have deleted or made
// them meanwhile.
ErrorOr<void> acquire_cloud_lock_and_run(CloudStore& store, std::string_view key_id, const DeviceIdentity& device,
                                         const LockProgressSink& report, const LockedBackupBody& body,
                                         CloudClock& clock = system_cloud_clock(),
                                         std::shared_ptr<CloudFolderCache> folders = {},
                                         const LockedBackupLookahead& lookahead = {});
ErrorOr<void> acquire_cloud_lock_and_run_2(CloudStore& store, std::string_view key_id, const DeviceIdentity& device,
                                           const LockedBackupBody& body, CloudClock& clock = system_cloud_clock(),
                                           std::shared_ptr<CloudFolderCache> folders = {},
                                           const LockedBackupLookahead& lookahead = {});

}  // namespace corvane
