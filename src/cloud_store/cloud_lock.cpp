/*
 * Implements a shared/exclusive lock out of plain objects in one folder of a cloud store, and runs
 * a backup's body under it. A take lists the folder, writes an object whose name carries the mode,
 * waits, and lists again; conflicts are read from names and from times the store gave. Once the
 * lock is held, a refresh thread rewrites the object and records the outcome in a CloudLockHold,
 * whose atomics the body reads from its own threads. The thread has to end before the object is
 * deleted, or a late rewrite could bring it back. The backup entry points add the revocation
 * check, the key folder and the process-wide busy and cancel state.
 */
#include "cloud_store/cloud_lock.hpp"

#include "backup_key/backup_crypto.hpp"
#include "base/caught.hpp"
#include "base/civil_time.hpp"
#include "base/hex.hpp"
#include "base/run_workers.hpp"

#include <algorithm>

namespace corvane {
namespace {

constexpr std::string_view log_target = "corvane::cloud_lock";

// Copies nothing: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The mode word in front is what filter_lock_entries and collect_conflicting_locks go by. The 8
// random bytes become 16 hex digits and tell this take's object from others of the same device, so
// the second listing can pick it out by name. An empty device id drops the middle part instead of
// leaving a double dash.
ErrorOr<std::string> new_lock_name(LockMode mode, std::string_view device_id) {
  std::uint8_t random[8];
  TRY(fill_random(random));
  std::string suffix = base::hex_encode(random);
  if (device_id.empty()) return fmt::format("{}-{}", lock_mode_word(mode), suffix);
  return fmt::format("{}-{}-{}", lock_mode_word(mode), device_id, suffix);
}

// Deletes every listed object of the own name; all failures are ignored.
void clean_up_own_objects(const LockLocation& location, const std::string& own_name) {
  auto listing = list_folder_at_path(location.layout, location.path);
  if (!listing) return;
  // Goes by name, not by one handle, because the store may hold several entries of one name.
  for (const LockEntry& entry : filter_lock_entries(*listing))
    if (entry.name == own_name) (void)location.layout.store().delete_entry(entry.handle);
}

// Whether the own object is still in the locks folder; a folder that is gone
// takes the object with it.
ErrorOr<bool> own_object_present(const LockLocation& location, const std::string& own_name) {
  // With creation off, since making the folder here would hide that it was deleted.
  auto folder = TRY(resolve_cloud_folder(location.layout, location.path, false));
  if (!folder) return false;
  auto found = location.layout.store().find_child(*folder, own_name);
  if (!found) {
    // The folder handle may come from the cache, so "not found" means the folder was deleted under
    // it. Other errors say nothing about the object and go to the caller, who must not read them
    // as a lost lock.
    if (has_code(found.error(), codes::not_found)) return false;
    return fail(found.error());
  }
  return std::any_of(found->begin(), found->end(), [](const CloudEntry& entry) { return !entry.is_folder; });
}

// The revocation refusal joins its fields with '|'; a bar inside a value would shift the fields
// after it.
std::string without_bars(std::string text) {
  std::replace(text.begin(), text.end(), '|', ' ');
  return text;
}

}  // namespace

// These words start the lock names, so they must stay in step with the "shared-" and "exclusive-"
// prefixes tested below.
std::string_view lock_mode_word(LockMode mode) { return mode == LockMode::Shared ? "shared" : "exclusive"; }

std::vector<LockEntry> filter_lock_entries(std::span<const CloudEntry> entries) {
  std::vector<LockEntry> out;
  for (const CloudEntry& entry : entries) {
    if (entry.is_folder) continue;
    if (entry.name.starts_with("shared-") || entry.name.starts_with("exclusive-"))
      out.push_back(LockEntry{entry.modified_ms, entry.handle, entry.name});
  }
  return out;
}

std::vector<LockEntry> collect_conflicting_locks(std::span<const LockEntry> entries,
                                                 std::optional<std::string_view> own_name,
                                                 std::optional<std::int64_t> store_now_ms, std::int64_t stale_after_ms,
                                                 bool exclusive) {
  std::vector<LockEntry> out;
  for (const LockEntry& entry : entries) {
    if (own_name && entry.name == *own_name) continue;
    // With a limit of 900,000 ms and a store time of 1,000,000, an object modified at 100,000 has
    // age 900,000 and is stale, while one modified at 100,001 is still live. A time in the future
    // gives a negative difference, raised to 0, and so counts as live.
    bool live = !entry.modified_ms || !store_now_ms ||
                std::max<std::int64_t>(*store_now_ms - *entry.modified_ms, 0) < stale_after_ms;
    bool is_exclusive = entry.name.starts_with("exclusive-");
    bool is_lock = is_exclusive || entry.name.starts_with("shared-");
    // Two shared locks are the one pairing that does not conflict: an exclusive object stands in
    // anyone's way, a shared one only in that of an exclusive take.
    if (live && is_lock && (is_exclusive || exclusive)) out.push_back(entry);
  }
  return out;
}

ErrorOr<CloudEntry> put_object_at_path(const LockLocation& location, const std::string& name,
                                       std::span<const std::uint8_t> bytes) {
  // Resolves the folder inside the lambda, so that the second try, after the cache was
  // invalidated, gets a fresh handle rather than the stale one.
  auto put_once = [&]() -> ErrorOr<CloudEntry> {
    auto folder = TRY(resolve_cloud_folder(location.layout, location.path, true));
    if (!folder) return fail_without_code("failed to create cloud folder");
    return location.layout.store().put_file(*folder, name, std::nullopt, bytes);
  };
  auto stored = put_once();
  // Only a stale folder handle is worth a second try, and only one; other failures go back
  // unchanged.
  if (!stored && has_code(stored.error(), codes::not_found)) {
    folder_cache_invalidate(location.layout, location.path);
    stored = put_once();
  }
  return stored;
}

std::chrono::nanoseconds CloudLockHold::age() const {
  return clock_.since_boot() - std::chrono::nanoseconds(last_stored_ns_.load(std::memory_order_acquire));
}

// With the default options this is 900 s less 120 s: trusted below 780 s of age. Between 780 s and
// 900 s the answer is false but the hold is not lost, and a successful rewrite makes it true
// again.
bool CloudLockHold::holds() const {
  if (lost()) return false;
  return age() < std::chrono::milliseconds(options_.stale_after_ms) - options_.hold_margin;
}

// The limit itself counts as expired, matching the strict "less than" by which
// collect_conflicting_locks calls an object live.
bool CloudLockHold::expired() const { return age() >= std::chrono::milliseconds(options_.stale_after_ms); }

namespace {

// The refusal for these conflicts. Most run their course: their holders
// release them, or others judge them stale. An object without a time never
// goes stale, and one dated past `ahead_limit_ms` (see take_cloud_lock)
// goes stale only 15 minutes after that date: while one such is among them
// waiting does not help, and the text names it and says what does.
Error lock_refusal(std::span<const LockEntry> conflicts, std::optional<std::int64_t> ahead_limit_ms,
                   std::int64_t stale_after_ms) {
  auto lasting = [&](const LockEntry& entry) {
    return !entry.modified_ms || (ahead_limit_ms && *entry.modified_ms > *ahead_limit_ms);
  };
  auto found = std::find_if(conflicts.begin(), conflicts.end(), lasting);
  // One lasting conflict is enough to change the answer; without any, the caller is told the
  // storage is busy and may try later.
  if (found == conflicts.end()) return cloud_busy_error;
  const LockEntry& stuck = *found;
  std::string how = stuck.modified_ms
                        ? fmt::format("is dated {}, ahead of the cloud storage's clock, so it counts as held until {} "
                                      "minutes after that",
                                      base::format_rfc3339_ms(*stuck.modified_ms), stale_after_ms / 60'000)
                        : std::string("carries no time, so it never goes stale");
  return Error(codes::cloud_lock_stuck,
                    fmt::format("the lock object {} {}; it stays in the way until the device holding it releases it, "
                                "or until it is cleared with \"Force-release locks\"",
                                stuck.name, how));
}

// Which lock objects stand in the way of a take begun at `checked_at`, and
// the refusal they make.
struct ConflictJudge {
  const LockOptions& options;
  CloudClock& clock;
  bool exclusive;
  std::chrono::nanoseconds checked_at;

  std::vector<LockEntry> conflicts(std::span<const LockEntry> entries, std::optional<std::string_view> own,
                                   std::optional<std::int64_t> store_now) const {
    return collect_conflicting_locks(entries, own, store_now, options.stale_after_ms, exclusive);
  }

  // Judged by the store's time `now`: an object dated more than a heartbeat's
  // period later than anything stored since the first check began could be
  // is dated ahead (a little later may be the clock of a writer that the
  // store stamps by).
  Error refusal(std::span<const LockEntry> found, std::optional<std::int64_t> now) const {
    // Stays empty without a store time; then only objects that carry no time count as stuck.
    std::optional<std::int64_t> ahead_limit;
    if (now) {
      auto since_check = std::chrono::duration_cast<std::chrono::milliseconds>(clock.since_boot() - checked_at);
      // Example with the defaults: a store time of 10,000,000 and 2,500 ms since the check began
      // give 10,000,000 + 2,500 + 2,000 + 60,000 = 10,064,500; an object dated later than that is
      // reported as stuck.
      ahead_limit = *now + since_check.count() +
                    std::chrono::duration_cast<std::chrono::milliseconds>(options.settle_delay + options.refresh_period)
                        .count();
    }
    return lock_refusal(found, ahead_limit, options.stale_after_ms);
  }
};

}  // namespace

ErrorOr<HeldLockObject> take_cloud_lock(const LockLocation& location, LockMode mode, std::string_view device_id,
                                        const LockOptions& options, const SettleWork& settling) {
  const CloudLayout& layout = location.layout;
  CloudClock& clock = layout.clock();
  // The boot time is read before the first listing, so the judge's span covers everything stored
  // since then.
  const ConflictJudge judge{options, clock, mode == LockMode::Exclusive, clock.since_boot()};

  auto first = filter_lock_entries(TRY(list_folder_at_path(layout, location.path)));
  std::vector<LockEntry> timeless;
  std::copy_if(first.begin(), first.end(), std::back_inserter(timeless),
               [](const LockEntry& entry) { return !entry.modified_ms; });
  // Without a store time every entry would count as live, so only the timeless ones may be passed
  // here; the dated ones wait for the own object's stamp.
  if (auto found = judge.conflicts(timeless, std::nullopt, std::nullopt); !found.empty())
    return fail(judge.refusal(found, std::nullopt));

  std::string own_name = TRY(new_lock_name(mode, device_id));
  // Read before the upload: however long that takes, the hold's age starts too early rather than
  // too late.
  auto sent_at = clock.since_boot();
  CloudEntry stored = TRY(put_object_at_path(location, own_name, bytes_of("0")));
  auto give_up = [&](std::optional<std::string> own_handle, Error error) -> ErrorOr<HeldLockObject> {
    // The handle goes first because it needs no listing, which could fail or not show the object
    // yet; the clean-up by name then catches further copies.
    if (own_handle) (void)layout.store().delete_entry(*own_handle);
    clean_up_own_objects(location, own_name);
    return fail(std::move(error));
  };

  // From here on the own object exists: a throw gives it up like any
  // failure rather than leave it blocking others for its stale age.
  bool answered = false;
  auto held = base::run_caught("taking the cloud lock failed", [&]() -> ErrorOr<HeldLockObject> {
    // Its argument is evaluated first, so the flag is set only once a give_up has run to its end.
    // A throw inside give_up leaves it false, and the clean-up after the lambda runs.
    auto answer = [&](ErrorOr<HeldLockObject> result) {
      answered = true;
      return result;
    };
    std::optional<std::int64_t> stamp = stored.modified_ms;
    if (stamp)
      if (auto found = judge.conflicts(first, std::nullopt, *stamp); !found.empty())
        return answer(give_up(stored.handle, judge.refusal(found, stamp)));
    // Joined on every way out, before the lock is held or given up. A thread
    // the system refuses leaves the work to the holder, once it holds the lock.
    std::optional<base::WorkerThreads> beside;
    if (settling) {
      beside.emplace(1, settling, base::WorkerOptions{.threw = "reading beside the settle wait failed"});
      // Emptied when no thread started, so that the join below is skipped and the take goes on
      // without the reading.
      if (beside->running() == 0) beside.reset();
    }
    // The wait gives rivals' objects time to show in the second listing, and this object time to
    // show in theirs. Listing sooner could let two conflicting takes miss one another.
    clock.sleep_for(options.settle_delay);

    auto second = list_folder_at_path(layout, location.path);
    if (!second) return answer(give_up(std::nullopt, second.error()));
    auto entries = filter_lock_entries(*second);
    auto own =
        std::find_if(entries.begin(), entries.end(), [&](const LockEntry& entry) { return entry.name == own_name; });
    // The store's time for the object just written stands for "now".
    std::optional<std::int64_t> now = own != entries.end() && own->modified_ms ? own->modified_ms : stamp;
    if (auto found = judge.conflicts(entries, own_name, now); !found.empty())
      return answer(
          give_up(own != entries.end() ? std::optional(own->handle) : std::nullopt, judge.refusal(found, now)));
    // An object the listing does not show may be unseen by other devices too, so it cannot stand
    // for a held lock. Conflicts are tested first and give the more useful error.
    if (own == entries.end()) return answer(give_up(std::nullopt, Error::without_code(std::string(lock_not_created_error))));
    if (beside) {
      beside->join();
      // A throw in the reading fails the whole take, even though no conflict was found.
      if (auto threw = beside->failure()) return answer(give_up(own->handle, Error::from_text(*threw)));
    }
    return answer(HeldLockObject{own_name, own->handle, sent_at, now});
  });
  // Reached without an answer only after a throw. The clean-up may throw as well, so it is caught
  // and its outcome dropped; the caller gets the first failure.
  if (!answered)
    (void)base::run_caught("", [&] {
      (void)layout.store().delete_entry(stored.handle);
      clean_up_own_objects(location, own_name);
    });
  return held;
}

void release_cloud_lock(const LockLocation& location, const HeldLockObject& own) {
  // After a failed deletion the object goes on blocking conflicting takes until it is stale or
  // cleared; the body's result is not affected.
  if (auto deleted = location.layout.store().delete_entry(own.handle); !deleted)
    log::warn(log_target, "failed to release the cloud lock: {}", deleted.error());
}

void RefreshStop::stop() {
  {
    // The flag changes under the mutex; otherwise a thread that had just tested it and was about
    // to sleep could miss the wake-up and wait out its whole period.
    std::lock_guard lock(mutex);
    stopped = true;
  }
  wake.notify_all();
}

// A failure that leaves the object's fate open is logged and tried again a period later, while the
// hold ages by itself. The hold is marked lost, for good, once the object is known to be gone or
// the age reaches the stale limit.
void refresh_cloud_lock(RefreshStop& stop, const LockOptions& options, const LockLocation& location,
                        const std::string& own_name, CloudLockHold& hold) {
  CloudClock& clock = location.layout.clock();
  CloudStore& store = location.layout.store();
  std::uint64_t counter = 0;
  while (true) {
    {
      std::unique_lock lock(stop.mutex);
      auto deadline = clock.monotonic() + options.refresh_period;
      // True means stopped, also when the stop came before the wait began. The mutex is released
      // at the end of this block, so stop() does not have to wait for a store call.
      if (clock.wait_until(stop.wake, lock, deadline, [&] { return stop.stopped; })) return;
    }
    // The take wrote "0", so the first rewrite carries "1"; a failed round uses up its number.
    ++counter;
    // A plain rewrite would bring back an object that another device
    // cleared or took for stale; the holder must learn that it lost the lock.
    if (hold.expired()) {
      hold.mark_lost();
      log::warn(log_target, "failed to refresh the cloud lock: the lock object {} went unrefreshed too long", own_name);
      return;
    }
    auto present = own_object_present(location, own_name);
    if (!present) {
      log::warn(log_target, "failed to refresh the cloud lock: {}", present.error());
      // Whether the object exists is unknown, so the lock is not given up yet. If this goes on,
      // expired() ends it.
      continue;
    }
    if (!*present) {
      hold.mark_lost();
      log::warn(log_target, "failed to refresh the cloud lock: the lock object {} is gone", own_name);
      return;
    }
    // Resolved without creating and written directly: put_object_at_path would make a deleted
    // folder anew and so revive a cleared lock.
    auto folder = resolve_cloud_folder(location.layout, location.path, false);
    if (!folder || !*folder) {
      log::warn(log_target, "failed to refresh the cloud lock: {}", folder ? "the locks folder is gone" : folder.error().text());
      continue;
    }
    std::string count = std::to_string(counter);
    auto sent_at = clock.since_boot();
    auto stored = store.put_file(**folder, own_name, std::nullopt, bytes_of(count));
    if (!stored) {
      // The folder vanished between the presence check and the write, and the lock object with it.
      if (has_code(stored.error(), codes::not_found)) {
        hold.mark_lost();
        log::warn(log_target, "failed to refresh the cloud lock: {}", stored.error());
        return;
      }
      log::warn(log_target, "failed to refresh the cloud lock: {}", stored.error());
      continue;
    }
    // Only a successful write renews the age, counted from before it was sent.
    hold.stored(sent_at, stored->modified_ms);
  }
}

LockRefreshScope::LockRefreshScope(const LockOptions& options, const LockLocation& location,
                                   const std::string& own_name, CloudLockHold& hold) {
  try {
    // The options are copied, but the location, name and hold are captured by reference and must
    // outlive this scope; run_under_cloud_lock declares them before it.
    thread_ = std::thread([this, options, &location, own_name, &hold] {
      // A heartbeat that threw keeps the lock fresh no longer: its holder
      // must stop writing, as after any other lost hold.
      if (auto threw = base::run_caught("failed to refresh the cloud lock",
                                        [&] { refresh_cloud_lock(stop_, options, location, own_name, hold); })) {
        hold.mark_lost();
        log::warn(log_target, "{}", *threw);
      }
    });
  } catch (const std::system_error& failure) {
    // Kept rather than thrown: run_under_cloud_lock reads it and returns it without starting the
    // body, since nothing would keep the lock fresh.
    start_error_ = Error::without_code(fmt::format("failed to spawn thread: {}", failure.what()));
  }
}

LockRefreshScope::~LockRefreshScope() {
  // Must come before the join, which would otherwise wait on a loop that has no reason to end. The
  // join may still wait for a store call under way; after it no rewrite can follow the release. A
  // thread that never started is not joinable.
  stop_.stop();
  if (thread_.joinable()) thread_.join();
}

// Running holders are not told: their next heartbeat finds the object gone and marks the hold
// lost. After a failed deletion the caller gets the error, not the count of those already deleted.
ErrorOr<std::size_t> clear_lock_objects(const CloudLayout& layout) {
  auto entries = filter_lock_entries(TRY(list_folder_at_path(layout, locks_folder_path(layout.key_id()))));
  std::size_t deleted = 0;
  for (const LockEntry& entry : entries) {
    TRY(layout.store().delete_entry(entry.handle));
    ++deleted;
  }
  return deleted;
}

std::atomic<std::uint32_t>& cloud_backup_busy_count() {
  // A function-local static gives the whole process one counter, set up safely on first use from
  // any thread.
  static std::atomic<std::uint32_t> count{0};
  return count;
}

std::atomic<bool>& cloud_backup_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

CloudBackupBusyScope::CloudBackupBusyScope() {
  // fetch_add answers the count before the increase, so 0 means no other backup runs. A backup
  // that starts beside another leaves the flag alone, or it would wipe out a cancel meant for the
  // running one.
  if (cloud_backup_busy_count().fetch_add(1) == 0) cloud_backup_cancel_requested().store(false);
}

CloudBackupBusyScope::~CloudBackupBusyScope() { cloud_backup_busy_count().fetch_sub(1); }

ErrorOr<void> acquire_cloud_lock_and_run(CloudStore& store, std::string_view key_id, const DeviceIdentity& device,
                                         const LockProgressSink& report, const LockedBackupBody& body,
                                         CloudClock& clock, std::shared_ptr<CloudFolderCache> folders,
                                         const LockedBackupLookahead& lookahead) {
  // Declared first and so destroyed last: the run counts as busy until the lock is released and
  // the final progress is reported.
  CloudBackupBusyScope busy;
  CloudLayout layout = new_cloud_layout(store, key_id, clock, std::move(folders));
  // Folders are deleted under an exclusive lock, which may have been held
  // between the run's first look-ups and this one. The chunk folders go only
  // with their key folder, which leaves a revocation behind.
  folder_cache_invalidate(layout, revoked_folder_path());
  folder_cache_invalidate(layout, devices_folder_path(layout.key_id()));
  if (report) report(LockProgress{.phase = "checking_remote"});
  // Wrapped in a lambda so that an early return by TRY or fail still reaches the closing report
  // below.
  auto result = [&]() -> ErrorOr<void> {
    if (auto revoked = TRY(find_revocation(layout, device.device_id))) {
      auto prop = [&](const char* key) {
        auto found = revoked->props.find(key);
        // A missing property becomes an empty field, so the text keeps both separators: a record
        // "k-x" without either property gives "k-x||".
        return without_bars(found == revoked->props.end() ? std::string() : found->second);
      };
      return fail(codes::device_revoked, fmt::format("{}|{}|{}", revoked->name, prop("revoked_by_name"), prop("revoked_at")));
    }
    // Comes after the revocation check, so a refused device does not make the key folder again.
    TRY(ensure_key_folder(layout, device.device_id, device.name));
    SettleWork settling;
    // Left empty without a lookahead: a lambda around an empty function would itself count as set,
    // and calling it would throw and fail the take.
    if (lookahead) settling = [&] { lookahead(layout); };
    return run_under_cloud_lock<void>(
        layout, LockMode::Shared, device.device_id, LockOptions{},
        [&](const CloudLockHold& hold) { return body(layout, hold); }, settling);
  }();
  // The lock has been released by now if it was taken, so "completed" is not reported while the
  // own object is still in use.
  if (report) {
    if (result) report(LockProgress{.phase = "completed", .finished = true});
    else report(LockProgress{.phase = "failed", .error = result.error().text(), .finished = true});
  }
  return result;
}

ErrorOr<void> acquire_cloud_lock_and_run_2(CloudStore& store, std::string_view key_id, const DeviceIdentity& device,
                                           const LockedBackupBody& body, CloudClock& clock,
                                           std::shared_ptr<CloudFolderCache> folders,
                                           const LockedBackupLookahead& lookahead) {
  // The null sink is what turns progress off; everything else is the same path.
  return acquire_cloud_lock_and_run(store, key_id, device, nullptr, body, clock, std::move(folders), lookahead);
}

}  // namespace corvane
