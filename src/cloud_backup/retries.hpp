#pragma once
// The retry rule and the bounded worker pool that every cloud transfer and
// walk shares. Nothing here talks to the page or keeps state between calls.

#include "base/run_workers.hpp"
#include "core/error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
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
// target. A local chunk that cannot be read is final too, but its failure
// has no code: the upload's attempt loop knows it as such (upload_pool.cpp).
bool is_retryable_error(const Error& error);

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
  std::vector<std::optional<Result>> slots(items.size());
  std::atomic<bool> abort{false};
  base::Channel<Message> channel;
  // A failed item is the caller's to judge (through the abort flag), so it
  // reaches the pool as a message; what the pool answers itself (a throw, a
  // refused thread) leaves the items unfinished and is answered first.
  std::optional<Error> pool_error;
  auto ran = base::run_workers(
      std::span(items), scoped_worker_count(items.size()),
      [&](const Item& item, std::size_t index) { channel.send({index, work(item, context, abort)}); }, abort,
      channel,
      [&](Message message) {
        if (!message.second) {
          if (!pool_error) pool_error = std::move(message.second).error();
          return;
        }
        if (on_result) on_result(message.first, *message.second);
        slots[message.first] = std::move(*message.second);
      },
      base::WorkerOptions{.start_failed = "failed to start a cloud worker", .threw = "cloud worker failed"});
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  if (pool_error) return fail(std::move(*pool_error));
  std::vector<Result> results;
  results.reserve(items.size());
  for (auto& slot : slots) {
    if (!slot) return fail_without_code("cloud worker ended without a result");
    results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace corvane::cloud_backup
