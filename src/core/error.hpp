#pragma once
// Failures travel as values: an error is one text, "code::message" for the
// application's own errors, or a fixed English text for the layers that
// carry no code (the atomic JSON files, the command binding).

#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

using Error = std::string;

template <typename T = void>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::move(text)); }

inline std::unexpected<Error> fail(std::string_view code, std::string_view message) {
  return std::unexpected<Error>(fmt::format("{}::{}", code, message));
}

// The code part of "code::message", or empty when the text carries none.
inline std::string_view error_code(std::string_view text) {
  auto pos = text.find("::");
  return pos == std::string_view::npos ? std::string_view{} : text.substr(0, pos);
}

}  // namespace corvane

// Evaluates an ErrorOr expression; returns its error from the enclosing
// function, else yields the value (void for ErrorOr<void>).
#define TRY(expression)                                                  \
  ({                                                                     \
    auto _try_result = (expression);                                     \
    if (!_try_result) [[unlikely]]                                       \
      return std::unexpected<::corvane::Error>(std::move(_try_result).error()); \
    std::move(_try_result).value();                                      \
  })
