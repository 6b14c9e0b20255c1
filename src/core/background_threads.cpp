#include "core/background_threads.hpp"

#include "base/caught.hpp"
#include "core/log.hpp"

#include <system_error>

namespace corvane {

struct BackgroundThreads::Shared {
  struct Entry {
    std::uint64_t id = 0;
    std::string name;
    std::thread thread;
    bool done = false;
  };

  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> entries;
  std::uint64_t next_id = 1;
  bool quitting = false;
  std::stop_source stop;

  bool all_done() const {
    for (const auto& entry : entries)
      if (!entry.done) return false;
    return true;
  }

  // The threads of finished entries, for joining outside the lock (a
  // finished body has nothing left to do but return).
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> finished;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->thread));
      it = entries.erase(it);
    }
    return finished;
  }
};

namespace {

void join_all(std::vector<std::thread> threads) {
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace

BackgroundThreads::BackgroundThreads() : shared_(std::make_shared<Shared>()) {}

BackgroundThreads::~BackgroundThreads() {
  shared_->stop.request_stop();
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->quitting = true;
    shared_->ended.wait(lock, [&] { return shared_->all_done(); });
    finished = shared_->take_finished();
  }
  join_all(std::move(finished));
}

ErrorOr<void> BackgroundThreads::start(std::string name, Body body) {
  std::vector<std::thread> finished;
  std::unique_lock lock(shared_->mutex);
  if (shared_->quitting) return fail(codes::quitting, fmt::format("Corvane is quitting: {} was not started", name));
  finished = shared_->take_finished();
  auto& entry = shared_->entries.emplace_back();
  entry.id = shared_->next_id++;
  entry.name = std::move(name);
  try {
    // The thread holds the shared part, not the owner: what it does after
    // saying it ended must not depend on the owner still being there.
    entry.thread = std::thread([shared = shared_, id = entry.id, name = entry.name, stop = shared_->stop.get_token(),
                                body = std::move(body)]() mutable {
      // A body has nobody to answer a throw to: it is logged, and the thread
      // ends as after a return.
      if (auto threw = base::run_caught(name, [&] { body(stop); }))
        log::error("corvane", "a background thread threw: {}", *threw);
      body = nullptr;  // what the body captured goes before the thread counts as ended
      std::lock_guard ended(shared->mutex);
      for (auto& item : shared->entries)
        if (item.id == id) item.done = true;
      shared->ended.notify_all();
    });
  } catch (const std::system_error& error) {
    auto refused = fmt::format("failed to spawn thread: {}", error.what());
    shared_->entries.pop_back();
    lock.unlock();
    join_all(std::move(finished));
    return fail_without_code(std::move(refused));
  }
  lock.unlock();
  join_all(std::move(finished));
  return {};
}

std::vector<std::string> BackgroundThreads::running() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> names;
  for (const auto& entry : shared_->entries)
    if (!entry.done) names.push_back(entry.name);
  return names;
}

std::vector<std::string> BackgroundThreads::quit(std::chrono::milliseconds patience) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->quitting = true;
  }
  shared_->stop.request_stop();
  std::vector<std::thread> finished;
  std::vector<std::string> still;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->ended.wait_for(lock, patience, [&] { return shared_->all_done(); });
    finished = shared_->take_finished();
    for (const auto& entry : shared_->entries) still.push_back(entry.name);
  }
  join_all(std::move(finished));
  return still;
}

bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvane
