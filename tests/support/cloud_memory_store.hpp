#pragma once
// An in-memory CloudStore and a hand-driven clock for the cloud layer's
// tests, with faults injected by rule: fail the n-th call of an operation,
// store truncated bytes and then fail, leave an entry out of listings, list
// new entries late, and frozen or missing modification times. Every device
// of a test may share one store, which stamps entries with its own clock.

#include "cloud_store/cloud_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testkit {

class FakeCloudClock final : public CloudClock {
 public:
  explicit FakeCloudClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_start_ms_(wall_ms) {}

  std::int64_t wall_ms() override { return wall_start_ms_ + (elapsed_ns_.load() + suspended_ns_.load()) / 1'000'000; }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed_ns_.load() + 1'000'000'000'000));
  }
  std::chrono::nanoseconds since_boot() override {
    return std::chrono::nanoseconds(elapsed_ns_.load() + suspended_ns_.load() + 1'000'000'000'000);
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    if (on_sleep) on_sleep(duration);
    if (advance_on_sleep) advance(duration);
  }
  bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped) override {
    // Time moves only when a test advances it; poll for either event.
    ++waiters_;
    while (true) {
      if (stopped() || monotonic() >= deadline) break;
      wake.wait_for(lock, std::chrono::milliseconds(1));
    }
    --waiters_;
    return stopped();
  }
  // Threads waiting in wait_until, so a test can advance time only once a
  // waiter has taken its deadline.
  int waiters() const { return waiters_; }

  void advance(std::chrono::nanoseconds duration) { elapsed_ns_ += duration.count(); }
  // The machine sleeps: the wall and boot clocks move on, the monotonic one
  // (and every wait on it) does not.
  void suspend(std::chrono::nanoseconds duration) { suspended_ns_ += duration.count(); }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  bool advance_on_sleep = true;
  std::function<void(std::chrono::nanoseconds)> on_sleep;

 private:
  std::int64_t wall_start_ms_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::atomic<std::int64_t> suspended_ns_{0};
  std::atomic<int> waiters_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct MemoryObject {
  std::string handle;
  std::string parent;
  std::string name;
  bool is_folder = false;
  Bytes bytes;
  std::optional<CloudProps> props;
  std::optional<std::int64_t> created_ms;
  std::optional<std::int64_t> modified_ms;
  // Listed from this moment of the lagging clock on (see lag_listings).
  std::optional<std::chrono::steady_clock::time_point> listed_from;
};

class MemoryCloudStore final : public CloudStore {
 public:
  explicit MemoryCloudStore(bool folder_props = true) : folder_props_(folder_props) {}

  // ---- faults
  // The n-th call of the operation from now on (1 for the next) fails.
  void fail_call(const std::string& operation, int nth, std::string error) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{operation, calls_[operation] + nth, std::move(error), std::nullopt});
  }
  // The n-th upload stores only `kept` bytes, then fails.
  void truncate_upload(const std::string& operation, int nth, std::size_t kept, std::string error) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{operation, calls_[operation] + nth, std::move(error), kept});
  }
  void omit_from_listings(const std::string& handle) {
    std::lock_guard lock(mutex_);
    omitted_.insert(handle);
  }
  // The entry is listed without a size.
  void hide_size(const std::string& handle) {
    std::lock_guard lock(mutex_);
    sizeless_.insert(handle);
  }
  // The entry is listed with this size, whatever it holds.
  void claim_size(const std::string& handle, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    claimed_sizes_[handle] = size;
  }
  // Every upload and folder creation fails with this error, as on a full
  // target, until it is given none.
  void refuse_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(error);
  }
  // From now on an entry made (or added) shows in listings only `lag` after
  // it was stored, on that clock, as on the many object stores whose
  // listings trail their writes; deletions show at once. Lookups by name
  // are not delayed.
  void lag_listings(CloudClock& clock, std::chrono::nanoseconds lag) {
    std::lock_guard lock(mutex_);
    lag_clock_ = &clock;
    lag_ = lag;
  }
  void freeze_modified_times(bool frozen) { frozen_ = frozen; }
  // Writes all take the store's present time, as on a file system whose
  // times are coarser than the writes, and each new handle sorts before the
  // ones made earlier, so that every tie goes to the later copy.
  void tie_times(bool tied) { tied_ = tied; }
  void drop_modified_times(bool dropped) { dropped_ = dropped; }
  // Runs before each create_folder (with the store unlocked), as another
  // device acting at that moment.
  std::function<void(const std::string& parent, const std::string& name)> before_create;

  // Runs after each listing (with the store unlocked), numbered from 1.
  std::function<void(int call)> after_list;

  // The store's own clock, in ms; every write takes a later time.
  void set_time(std::int64_t ms) { now_ms_ = ms; }
  std::int64_t time() const { return now_ms_; }

  // ---- inspection and setup
  int calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
  }
  int total_calls() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : calls_) total += count;
    return total;
  }
  std::optional<MemoryObject> object(const std::string& handle) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<MemoryObject> children_of(const std::string& parent) const {
    std::lock_guard lock(mutex_);
    std::vector<MemoryObject> out;
    for (const std::string& handle : order_)
      if (objects_.at(handle).parent == parent) out.push_back(objects_.at(handle));
    return out;
  }
  // Adds an entry directly, with the times given.
  std::string add(const std::string& parent, const std::string& name, bool is_folder, Bytes bytes = {},
                  std::optional<std::int64_t> created = std::nullopt, std::optional<std::int64_t> modified = std::nullopt,
                  std::optional<CloudProps> props = std::nullopt, std::string handle = {}) {
    std::lock_guard lock(mutex_);
    if (handle.empty()) handle = "h" + std::to_string(++next_handle_);
    objects_[handle] = MemoryObject{handle,  parent, name,     is_folder,     std::move(bytes),
                                    std::move(props), created, modified, listed_from()};
    order_.push_back(handle);
    return handle;
  }
  void remove(const std::string& handle) {
    std::lock_guard lock(mutex_);
    erase_tree(handle);
  }

  // ---- the store
  ErrorOr<std::string> root() override {
    std::lock_guard lock(mutex_);
    TRY(count("root"));
    return std::string("root");
  }
  ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& token,
                                   std::uint32_t page_size) override {
    int call = 0;
    auto page = list_locked(parent, token, page_size, call);
    if (after_list) after_list(call);
    return page;
  }
  // `call` is the listing's own number, taken under the store's lock: listings
  // running side by side would otherwise read the same count once both ended.
  ErrorOr<CloudPage> list_locked(const std::string& parent, const std::optional<std::string>& token,
                                 std::uint32_t page_size, int& call) {
    std::lock_guard lock(mutex_);
    call = calls_["list_children"] + 1;
    TRY(count("list_children"));
    TRY(require_folder(parent));
    std::vector<CloudEntry> all;
    for (const std::string& handle : order_)
      if (objects_.at(handle).parent == parent && !omitted_.contains(handle) && listed_yet(objects_.at(handle)))
        all.push_back(entry(objects_.at(handle)));
    std::size_t offset = token ? std::stoul(*token) : 0;
    CloudPage page;
    for (std::size_t i = offset; i < all.size() && i < offset + page_size; ++i) page.entries.push_back(all[i]);
    if (offset + page_size < all.size()) page.next_page_token = std::to_string(offset + page_size);
    return page;
  }
  ErrorOr<std::vector<CloudEntry>> find_child(const std::string& parent, const std::string& name) override {
    std::lock_guard lock(mutex_);
    TRY(count("find_child"));
    TRY(require_folder(parent));
    std::vector<CloudEntry> out;
    for (const std::string& handle : order_) {
      const MemoryObject& object = objects_.at(handle);
      if (object.parent == parent && object.name == name && !omitted_.contains(handle)) out.push_back(entry(object));
    }
    return out;
  }
  ErrorOr<CloudEntry> create_folder(const std::string& parent, const std::string& name, const CloudProps& props) override {
    if (before_create) before_create(parent, name);
    std::lock_guard lock(mutex_);
    TRY(count("create_folder"));
    if (refused_) return fail(Error::from_text(*refused_));
    TRY(require_folder(parent));
    std::optional<CloudProps> kept;
    if (folder_props_) kept = props;
    return entry(insert(parent, name, true, {}, kept));
  }
  ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                               const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    TRY(count_upload("put_file", parent, name, bytes));
    TRY(require_folder(parent));
    MemoryObject* oldest = nullptr;
    for (const std::string& handle : order_) {
      MemoryObject& object = objects_.at(handle);
      if (object.parent != parent || object.name != name || object.is_folder) continue;
      if (!oldest || object.created_ms < oldest->created_ms) oldest = &object;
    }
    if (!oldest) return entry(insert(parent, name, false, Bytes(bytes.begin(), bytes.end()), props));
    oldest->bytes.assign(bytes.begin(), bytes.end());
    if (props) oldest->props = props;
    if (!frozen_) oldest->modified_ms = tick();
    return entry(*oldest);
  }
  ErrorOr<CloudEntry> put_file_no_replace(const std::string& parent, const std::string& name,
                                          std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    TRY(count_upload("put_file_no_replace", parent, name, bytes));
    TRY(require_folder(parent));
    return entry(insert(parent, name, false, Bytes(bytes.begin(), bytes.end()), std::nullopt));
  }
  ErrorOr<Bytes> get_file(const std::string& handle) override {
    std::lock_guard lock(mutex_);
    TRY(count("get_file"));
    auto found = objects_.find(handle);
    if (found == objects_.end() || found->second.is_folder) return fail(codes::not_found, "no such file");
    return found->second.bytes;
  }
  ErrorOr<CloudEntry> rename(const std::string& handle, const std::string& new_name) override {
    std::lock_guard lock(mutex_);
    TRY(count("rename"));
    MemoryObject& object = TRY(find(handle));
    object.name = new_name;
    return entry(object);
  }
  ErrorOr<CloudEntry> move(const std::string& handle, const std::string& from, const std::string& to) override {
    std::lock_guard lock(mutex_);
    TRY(count("move"));
    MemoryObject& object = TRY(find(handle));
    if (object.parent != from) return fail(codes::not_found, "not in that folder");
    TRY(require_folder(to));
    object.parent = to;
    return entry(object);
  }
  ErrorOr<CloudEntry> set_props(const std::string& handle, const CloudPropsUpdate& props) override {
    std::lock_guard lock(mutex_);
    TRY(count("set_props"));
    MemoryObject& object = TRY(find(handle));
    CloudProps merged = object.props.value_or(CloudProps{});
    for (const auto& [key, value] : props) {
      if (value) merged[key] = *value;
      else merged.erase(key);
    }
    object.props = merged;
    return entry(object);
  }
  ErrorOr<void> delete_entry(const std::string& handle) override {
    std::lock_guard lock(mutex_);
    TRY(count("delete"));
    TRY(find(handle));
    erase_tree(handle);
    return {};
  }
  bool supports_folder_props() override { return folder_props_; }

 private:
  struct Rule {
    std::string operation;
    int call;
    std::string error;
    std::optional<std::size_t> kept;
  };

  std::int64_t tick() { return ++now_ms_; }

  ErrorOr<void> count(const std::string& operation) {
    int call = ++calls_[operation];
    for (const Rule& rule : rules_)
      if (rule.operation == operation && rule.call == call && !rule.kept) return fail(Error::from_text(rule.error));
    return {};
  }
  ErrorOr<void> count_upload(const std::string& operation, const std::string& parent, const std::string& name,
                             std::span<const std::uint8_t> bytes) {
    int call = ++calls_[operation];
    if (refused_) return fail(Error::from_text(*refused_));
    for (const Rule& rule : rules_) {
      if (rule.operation != operation || rule.call != call) continue;
      if (rule.kept && objects_.contains(parent))
        insert(parent, name, false, Bytes(bytes.begin(), bytes.begin() + std::min(*rule.kept, bytes.size())), {});
      return fail(Error::from_text(rule.error));
    }
    return {};
  }
  ErrorOr<void> require_folder(const std::string& handle) {
    if (handle == "root") return {};
    auto found = objects_.find(handle);
    if (found == objects_.end() || !found->second.is_folder) return fail(codes::not_found, "no such folder");
    return {};
  }
  ErrorOr<std::reference_wrapper<MemoryObject>> find(const std::string& handle) {
    auto found = objects_.find(handle);
    if (found == objects_.end()) return fail(codes::not_found, "no such entry");
    return std::ref(found->second);
  }
  MemoryObject& insert(const std::string& parent, const std::string& name, bool is_folder, Bytes bytes,
                       std::optional<CloudProps> props) {
    std::string handle = tied_ ? "t" + std::to_string(1'000'000 - ++next_handle_) : "h" + std::to_string(++next_handle_);
    std::int64_t now = tied_ ? now_ms_.load() : tick();
    std::optional<std::int64_t> modified;
    if (!dropped_) modified = now;
    objects_[handle] = MemoryObject{handle, parent, name, is_folder, std::move(bytes), std::move(props), now, modified,
                                    listed_from()};
    order_.push_back(handle);
    return objects_[handle];
  }
  std::optional<std::chrono::steady_clock::time_point> listed_from() const {
    if (!lag_clock_) return std::nullopt;
    return lag_clock_->monotonic() + lag_;
  }
  bool listed_yet(const MemoryObject& object) const {
    return !object.listed_from || lag_clock_->monotonic() >= *object.listed_from;
  }
  void erase_tree(const std::string& handle) {
    std::vector<std::string> children;
    for (const std::string& other : order_)
      if (objects_.at(other).parent == handle) children.push_back(other);
    for (const std::string& child : children) erase_tree(child);
    objects_.erase(handle);
    std::erase(order_, handle);
  }
  CloudEntry entry(const MemoryObject& object) const {
    CloudEntry out{.handle = object.handle, .name = object.name, .is_folder = object.is_folder, .props = object.props};
    if (!object.is_folder && !sizeless_.contains(object.handle)) out.size = object.bytes.size();
    if (auto claimed = claimed_sizes_.find(object.handle); claimed != claimed_sizes_.end() && out.size)
      out.size = claimed->second;
    out.created_ms = object.created_ms;
    if (!dropped_) out.modified_ms = object.modified_ms;
    return out;
  }

  bool folder_props_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> tied_{false};
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  mutable std::mutex mutex_;
  std::map<std::string, MemoryObject> objects_;
  std::vector<std::string> order_;
  std::map<std::string, int> calls_;
  std::vector<Rule> rules_;
  std::set<std::string> omitted_;
  std::set<std::string> sizeless_;
  std::optional<std::string> refused_;
  std::map<std::string, std::uint64_t> claimed_sizes_;
  CloudClock* lag_clock_ = nullptr;
  std::chrono::nanoseconds lag_{0};
  int next_handle_ = 0;
};

// Hands every operation on to another store, so that a test can watch or
// change the few it cares about by overriding them.
class ForwardingCloudStore : public CloudStore {
 public:
  explicit ForwardingCloudStore(CloudStore& inner) : inner_(inner) {}

  ErrorOr<std::string> root() override { return inner_.root(); }
  ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& token,
                                   std::uint32_t page_size) override {
    return inner_.list_children(parent, token, page_size);
  }
  ErrorOr<std::vector<CloudEntry>> find_child(const std::string& parent, const std::string& name) override {
    return inner_.find_child(parent, name);
  }
  ErrorOr<CloudEntry> create_folder(const std::string& parent, const std::string& name, const CloudProps& props) override {
    return inner_.create_folder(parent, name, props);
  }
  ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                               const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override {
    return inner_.put_file(parent, name, props, bytes);
  }
  ErrorOr<CloudEntry> put_file_no_replace(const std::string& parent, const std::string& name,
                                          std::span<const std::uint8_t> bytes) override {
    return inner_.put_file_no_replace(parent, name, bytes);
  }
  ErrorOr<CloudEntry> put_filled_no_replace(const std::string& parent, const std::string& name,
                                            const FilledBody& body) override {
    return inner_.put_filled_no_replace(parent, name, body);
  }
  ErrorOr<Bytes> get_file(const std::string& handle) override { return inner_.get_file(handle); }
  ErrorOr<CloudEntry> rename(const std::string& handle, const std::string& new_name) override {
    return inner_.rename(handle, new_name);
  }
  ErrorOr<CloudEntry> move(const std::string& handle, const std::string& from, const std::string& to) override {
    return inner_.move(handle, from, to);
  }
  ErrorOr<CloudEntry> set_props(const std::string& handle, const CloudPropsUpdate& props) override {
    return inner_.set_props(handle, props);
  }
  ErrorOr<void> delete_entry(const std::string& handle) override { return inner_.delete_entry(handle); }
  bool supports_folder_props() override { return inner_.supports_folder_props(); }

 private:
  CloudStore& inner_;
};

// Counts how many deletions run at once, and on how many threads, while
// the store beneath does the work.
class DeletionWatch final : public ForwardingCloudStore {
 public:
  explicit DeletionWatch(CloudStore& inner, std::chrono::milliseconds delay = {})
      : ForwardingCloudStore(inner), delay_(delay) {}
  int most_at_once() const { return most_; }
  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  ErrorOr<void> delete_entry(const std::string& handle) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    int now = ++running_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto result = ForwardingCloudStore::delete_entry(handle);
    --running_;
    return result;
  }

 private:
  std::chrono::milliseconds delay_;
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

}  // namespace corvane::testkit
