#pragma once
// The retry rule and the bounded worker pool that every cloud transfer and
// walk shares. Nothing here talks to the page or keeps state between calls.

#include "core/error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::cloud_backup {

struct TransferOptions {
  std::vector<std::chrono::milliseconds> backoff;  // the delay before retry 1, retry 2, ...
  std::atomic<bool>& cancel_flag;
  std::uint64_t max_failures;
};

// Back-off [1 s, 3 s], the process-wide cancel flag, 5 failures.
TransferOptions default_transfer_options();

// False for the failures that another attempt cannot mend: a target that is
// not connected or configured, a plugin or engine that is gone, a full
// target, a local chunk that cannot be read.
bool is_retryable_error(std::string_view error);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_on_this_thread(std::chrono::milliseconds delay);

// Calls the operation until it succeeds, fails for good or the back-off list
// runs out; answers its last result.
template <typename Operation>
auto retry_plugin_call(std::span<const std::chrono::milliseconds> backoff, Operation&& operation,
                       const Sleeper& sleep = sleep_on_this_thread) -> decltype(operation()) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto result = operation();
    if (result || attempt == backoff.size() || !is_retryable_error(result.error())) return result;
    sleep(backoff[attempt]);
  }
}

inline constexpr std::size_t max_scoped_workers = 6;

inline std::size_t scoped_worker_count(std::size_t items) { return std::min(items, max_scoped_workers); }

// Fans the items out over min(n, 6) threads that all end before it answers.
// The work function gets (item, context, abort flag) and answers the item's
// result or a pool error; setting the abort flag stops the workers from
// taking new items. The results come back in item order, or the first pool
// error received. `on_result` sees each result on the calling thread as it
// arrives.
template <typename Item, typename Context, typename Work,
          typename Result = typename std::invoke_result_t<Work&, const Item&, Context&, std::atomic<bool>&>::value_type>
ErrorOr<std::vector<Result>> run_on_scoped_workers(
    const std::vector<Item>& items, Work&& work, Context& context,
    const std::type_identity_t<std::function<void(std::size_t, const Result&)>>& on_result = {}) {
  using Message = std::pair<std::size_t, ErrorOr<Result>>;
  const std::size_t n = items.size();
  std::vector<std::optional<Result>> slots(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abort{false};

  std::mutex channel_mutex;
  std::condition_variable channel_ready;
  std::deque<Message> channel;
  std::size_t senders = 0;

  auto send = [&](Message message) {
    std::lock_guard guard(channel_mutex);
    channel.push_back(std::move(message));
    channel_ready.notify_one();
  };
  auto worker = [&] {
    while (!abort.load()) {
      std::size_t index = next.fetch_add(1);
      if (index >= n) break;
      try {
        send({index, work(items[index], context, abort)});
      } catch (const std::exception& failure) {
        abort.store(true);
        send({index, fail(fmt::format("cloud worker failed: {}", failure.what()))});
      } catch (...) {
        abort.store(true);
        send({index, fail("cloud worker failed")});
      }
    }
    std::lock_guard guard(channel_mutex);
    --senders;
    channel_ready.notify_one();
  };

  std::optional<Error> pool_error;
  std::vector<std::thread> threads;
  const std::size_t wanted = scoped_worker_count(n);
  threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    {
      std::lock_guard guard(channel_mutex);
      ++senders;
    }
    try {
      threads.emplace_back(worker);
    } catch (const std::exception& failure) {
      std::lock_guard guard(channel_mutex);
      --senders;
      abort.store(true);
      pool_error = fmt::format("failed to start a cloud worker: {}", failure.what());
      break;
    }
  }

  for (;;) {
    std::unique_lock lock(channel_mutex);
    channel_ready.wait(lock, [&] { return !channel.empty() || senders == 0; });
    if (channel.empty()) break;
    Message message = std::move(channel.front());
    channel.pop_front();
    lock.unlock();
    if (!message.second) {
      if (!pool_error) pool_error = std::move(message.second).error();
      continue;
    }
    if (on_result) on_result(message.first, *message.second);
    slots[message.first] = std::move(*message.second);
  }
  for (std::thread& thread : threads) thread.join();

  if (pool_error) return fail(std::move(*pool_error));
  std::vector<Result> results;
  results.reserve(n);
  for (auto& slot : slots) {
    if (!slot) return fail("cloud worker ended without a result");
    results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace corvane::cloud_backup
