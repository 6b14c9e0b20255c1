#pragma once
// The one rule for a throw, on every thread: it ends at the edge of the work
// that met it, never leaves the thread (which would end the process), and
// becomes that work's failure: what failed, ": " and the exception's message
// (what failed alone when the exception carries none). Work that holds
// something (a lock object, a hand-off, a heartbeat) gives it back on that
// path as on any other.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::base {

namespace detail {

inline std::string with_reason(std::string_view text, const char* reason) {
  std::string out(text);
  if (reason) out.append(": ").append(reason);
  return out;
}

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A failure type of a room above base is made from the text by its own
// named reader.
template <typename E>
E caught_error(std::string text) {
  if constexpr (std::is_constructible_v<E, std::string>)
    return E(std::move(text));
  else
    return E::from_text(text);
}

}  // namespace detail

// The failure text of the exception being handled; only inside a catch block.
inline std::string caught_text(std::string_view what_failed) {
  try {
    throw;
  } catch (const std::exception& thrown) {
    return detail::with_reason(what_failed, thrown.what());
  } catch (...) {
    return std::string(what_failed);
  }
}

// Runs the work. Work that answers a `std::expected` answers a throw as its
// failure; work that answers nothing answers the throw's text,
// or none when it did not throw.
template <typename Work>
auto run_caught(std::string_view what_failed, Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
      return std::optional<std::string>();
    } catch (...) {
      return std::optional<std::string>(caught_text(what_failed));
    }
  } else {
    static_assert(detail::is_expected<Result>::value, "the work answers a std::expected or nothing");
    try {
      return Result(work());
    } catch (...) {
      return Result(std::unexpect, detail::caught_error<typename Result::error_type>(caught_text(what_failed)));
    }
  }
}

}  // namespace corvane::base
