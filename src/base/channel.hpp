#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::base {

// A queue between threads that ends by itself: `receive` waits for a value
// and answers none once every sender has gone and nothing is left, so a
// receiver never waits on a thread that will send no more. Senders are
// taken before the receiver starts (a receiver that found no sender yet
// would end at once); any number of threads may send and receive. A channel
// closed before its senders have gone ends at once, with what was left
// dropped: for receivers that must stop while work is still coming.
template <typename T>
class Channel {
 public:
  class Sender {
   public:
    explicit Sender(Channel& channel) : channel_(&channel) {
      std::lock_guard lock(channel_->mutex_);
      ++channel_->senders_;
    }
    Sender(Sender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (channel_) channel_->leave();
    }
    void send(T value) const { channel_->send(std::move(value)); }

   private:
    Channel* channel_;
  };

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Sender sender() { return Sender(*this); }

  // Dropped once the channel is closed.
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      values_.push_back(std::move(value));
    }
    wake_.notify_one();
  }

  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !values_.empty() || senders_ == 0 || closed_; });
    if (values_.empty()) return std::nullopt;
    T value = std::move(values_.front());
    values_.pop_front();
    return value;
  }

  // Every receiver answers none from now on, senders or not.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(values_);
    }
    wake_.notify_all();
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    // Every receiver must learn that the channel ended, not just one.
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<T> values_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::base
