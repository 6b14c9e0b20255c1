#pragma once

#include "base/caught.hpp"
#include "base/channel.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::base {

// Which failure a run answers when several items fail.
enum class FirstFailure {
  // The first one met, whichever item it was; nothing more is handed out.
  to_happen,
  // The one of the lowest rank, the same however the threads were timed:
  // items ranked before a failure still run, since one of them may fail too.
  in_item_order,
};

// Starts one thread; a test stands in for a system that refuses threads.
using ThreadStart = std::function<std::jthread(std::move_only_function<void()>)>;

struct WorkerOptions {
  FirstFailure first = FirstFailure::to_happen;
  // For `in_item_order`: the rank of the item at a position; the position
  // itself when not given.
  std::function<std::size_t(std::size_t)> rank;
  // The calling thread takes items too, beside width - 1 started threads,
  // rather than waiting for them idle.
  bool calling_thread_works = false;
  // The texts of the failures the run itself meets, followed by ": " and
  // the system's reason.
  std::string_view start_failed = "failed to spawn thread";
  std::string_view threw = "worker failed";
  ThreadStart start;
};

// For runs nobody cancels.
inline const std::atomic<bool> never_cancelled{false};

// The items of work that is found by its position alone: 0 to count - 1.
inline std::vector<std::size_t> positions(std::size_t count) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  return all;
}

namespace detail {

// The failure a run answers, kept by the rule of its `FirstFailure`. A
// failure to start a thread ranks before every item: the items it leaves
// undone would otherwise go unreported.
class FailureRecord {
 public:
  explicit FailureRecord(FirstFailure first) : first_(first) {}

  void note_start_failure(std::string text) { note(0, std::move(text)); }
  void note_item(std::size_t rank, std::string text) { note(rank + 1, std::move(text)); }

  bool skips(std::size_t rank) const {
    auto failed = failed_rank_.load(std::memory_order_acquire);
    if (failed == none) return false;
    return first_ == FirstFailure::to_happen || rank + 1 > failed;
  }
  bool failed() const { return failed_rank_.load(std::memory_order_acquire) != none; }

  std::expected<void, std::string> result() && {
    if (!text_) return {};
    return std::unexpected(std::move(*text_));
  }

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  void note(std::size_t rank, std::string text) {
    std::lock_guard lock(mutex_);
    bool replaces = !text_ || (first_ == FirstFailure::in_item_order && rank < failed_rank_.load());
    if (!replaces) return;
    text_ = std::move(text);
    failed_rank_.store(rank, std::memory_order_release);
  }

  FirstFailure first_;
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::atomic<std::size_t> failed_rank_{none};
};

// Work that keeps something per worker (a buffer reused item after item)
// also takes the worker's number, below the run's count of workers.
template <typename Work, typename Item>
decltype(auto) call_work(Work& work, Item& item, std::size_t position, std::size_t worker) {
  if constexpr (std::is_invocable_v<Work&, Item&, std::size_t, std::size_t>) return work(item, position, worker);
  else return work(item, position);
}

template <typename Work, typename Item>
std::optional<std::string> run_one(Work& work, Item& item, std::size_t position, std::size_t worker) {
  using Result = decltype(call_work(work, item, position, worker));
  if constexpr (std::is_void_v<Result>) {
    call_work(work, item, position, worker);
    return std::nullopt;
  } else {
    auto result = call_work(work, item, position, worker);
    if (result) return std::nullopt;
    // base knows failures only as text; a caller above it reads the text back once.
    if constexpr (requires { result.error().text(); })
      return std::move(result).error().text();
    else
      return std::string(std::move(result).error());
  }
}

template <typename Item, typename Work>
struct Run {
  std::span<Item> items;
  Work& work;
  const std::atomic<bool>& cancel;
  const WorkerOptions& options;
  FailureRecord failures{options.first};
  std::atomic<std::size_t> next{0};

  std::size_t rank(std::size_t position) const { return options.rank ? options.rank(position) : position; }

  // A throw is the item's failure (see caught.hpp).
  void loop(std::size_t worker) {
    while (!cancel.load(std::memory_order_acquire)) {
      std::size_t position = next.fetch_add(1);
      if (position >= items.size()) return;
      if (failures.skips(rank(position))) {
        if (options.first == FirstFailure::to_happen) return;
        continue;
      }
      std::optional<std::string> failed;
      if (auto threw = run_caught(options.threw, [&] { failed = run_one(work, items[position], position, worker); }))
        failed = std::move(threw);
      if (failed) failures.note_item(rank(position), std::move(*failed));
    }
  }
};

// Starts up to `count` threads, each running the body `make()` gives it
// (made here, so whatever it owns goes with it when its thread is refused);
// at the first refusal no more are started and the failure is answered.
template <typename Make>
std::optional<std::string> start_threads(std::vector<std::jthread>& threads, std::size_t count, Make&& make,
                                         const WorkerOptions& options) {
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      std::move_only_function<void()> body = make();
      if (options.start) threads.push_back(options.start(std::move(body)));
      else threads.emplace_back(std::move(body));
    } catch (const std::exception& refused) {
      return with_reason(options.start_failed, refused.what());
    }
  }
  return std::nullopt;
}

inline std::size_t thread_count(std::size_t items, std::size_t width) {
  return std::min(items, std::max<std::size_t>(width, 1));
}

}  // namespace detail

// Runs `work(item, position)` for the items on at most `width` threads (0
// counts as 1, never more threads than items) and answers once every thread
// has ended: success, or one failure by `options.first`. The work answers a
// `std::expected`-like value or nothing; given a third parameter, it gets the
// number of the worker running it (below `width`). Items are handed out in order;
// none is handed out once `cancel` is set or, by `options.first`, a failure
// makes it pointless. A throw inside the work is that item's failure ("worker
// failed: …"), and a thread the system refuses is a failure too ("failed to
// spawn thread: …") with the threads already started run to their end.
template <typename Item, typename Work>
std::expected<void, std::string> run_workers(std::span<Item> items, std::size_t width, Work&& work,
                                             const std::atomic<bool>& cancel, const WorkerOptions& options = {}) {
  detail::Run<Item, std::remove_reference_t<Work>> run{items, work, cancel, options};
  std::size_t total = detail::thread_count(items.size(), width);
  std::size_t started = options.calling_thread_works && total > 0 ? total - 1 : total;
  {
    std::vector<std::jthread> threads;
    std::size_t worker = 0;
    auto refused = detail::start_threads(
        threads, started, [&] { return [&run, number = worker++] { run.loop(number); }; }, options);
    if (refused) run.failures.note_start_failure(std::move(*refused));
    if (options.calling_thread_works && total > 0) run.loop(started);
  }
  return std::move(run.failures).result();
}

// As above, while the calling thread takes what the workers send on
// `channel` and hands each value to `receive`, in the order sent, until
// every worker has ended and the channel is empty.
template <typename Item, typename Work, typename T, typename Receive>
std::expected<void, std::string> run_workers(std::span<Item> items, std::size_t width, Work&& work,
                                             const std::atomic<bool>& cancel, Channel<T>& channel,
                                             Receive&& receive, const WorkerOptions& options = {}) {
  detail::Run<Item, std::remove_reference_t<Work>> run{items, work, cancel, options};
  {
    std::vector<std::jthread> threads;
    auto refused = detail::start_threads(
        threads, detail::thread_count(items.size(), width),
        [&, worker = std::size_t{0}]() mutable {
          return [&run, sender = channel.sender(), number = worker++] { run.loop(number); };
        },
        options);
    if (refused) run.failures.note_start_failure(std::move(*refused));
    while (auto value = channel.receive()) receive(std::move(*value));
  }
  return std::move(run.failures).result();
}

// Threads that each run one loop until it returns (a loop that waits on a
// channel ends with it), joined on destruction. A refused thread leaves
// fewer threads, and a loop that throws ends its own thread only; `failure`
// says which came first, and the caller decides whether fewer will do.
class WorkerThreads {
 public:
  template <typename Loop>
  WorkerThreads(std::size_t count, Loop loop, const WorkerOptions& options = {}) : threw_(options.threw) {
    auto refused = detail::start_threads(
        threads_, count, [&] { return [this, loop]() mutable { run_guarded(loop); }; }, options);
    if (refused) note(std::move(*refused));
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::size_t running() const { return threads_.size(); }
  void join() { threads_.clear(); }

 private:
  template <typename Loop>
  void run_guarded(Loop& loop) {
    if (auto threw = run_caught(threw_, loop)) note(std::move(*threw));
  }
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(text);
  }

  std::string_view threw_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  // Last: joined before the rest goes.
  std::vector<std::jthread> threads_;
};

}  // namespace corvane::base
