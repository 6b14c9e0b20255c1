#pragma once
// GTK and WebKit objects belong to the main thread. Work that finishes on
// a worker thread is handed over here; the main thread never waits for a
// worker.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

// Marks the calling thread as the main thread; called once at start.
void adopt_main_thread();
bool on_main_thread();

// Runs the function on the main loop: at once on the main thread, else
// queued in order behind earlier calls.
void post_to_main(std::function<void()> work);

// Runs the function on the main loop and waits for its result.
template <typename F>
auto call_on_main(F&& work) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  if (on_main_thread()) return work();
  std::promise<Result> promise;
  auto future = promise.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise.set_value();
    } else {
      promise.set_value(work());
    }
  });
  return future.get();
}

// Shares an object of the main thread with workers: whichever thread lets go
// of it last, it is destroyed on the main loop.
template <typename T, typename... Args>
std::shared_ptr<T> make_main_shared(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* object) { post_to_main([object] { delete object; }); });
}

}  // namespace corvane
