#pragma once
// The application handle every command and background task receives: where
// the application keeps its files, the event bus to the page, and the
// process-wide state objects, one per type, and the owner of every thread
// started beside the main loop.

#include "core/background_threads.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace corvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

struct AppPaths {
  std::filesystem::path data_dir;  // $XDG_DATA_HOME/app.corvane.desktop
  std::filesystem::path log_dir;   // $XDG_STATE_HOME/app.corvane.desktop
};

class App {
 public:
  App(AppPaths paths, std::shared_ptr<EventSink> events) : paths_(std::move(paths)), events_(std::move(events)) {}

  const AppPaths& paths() const { return paths_; }

  // Command bodies and background work run on threads of this owner.
  BackgroundThreads& threads() { return threads_; }

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (events_) events_->emit(event, payload);
  }

  template <typename T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(object);
  }

  // The state object of that type, or null before the setup step made it.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  AppPaths paths_;
  std::shared_ptr<EventSink> events_;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  // Last, so it goes first: its threads use the state objects until they end.
  BackgroundThreads threads_;
};

}  // namespace corvane
