#pragma once
// Failures travel as values: an error is one text, "code::message" for the
// application's own errors, or a fixed English text for the layers that
// carry no code (the atomic JSON files, the command binding).

#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_codes.hpp"

namespace corvane {

using Error = std::string;

template <typename T = void>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::move(text)); }

// The wire form "code::message", for the places that keep a failure text
// rather than return it.
inline Error error_text(ErrorCode code, std::string_view message) { return fmt::format("{}::{}", code.name(), message); }

inline std::unexpected<Error> fail(ErrorCode code, std::string_view message) {
  return std::unexpected<Error>(error_text(code, message));
}

// The code part of "code::message", or empty when the text carries none.
constexpr std::string_view error_code(std::string_view text) {
  auto pos = text.find("::");
  return pos == std::string_view::npos ? std::string_view{} : text.substr(0, pos);
}

// Whether the text is a failure under that code: the branch every caller
// takes instead of comparing the text itself.
constexpr bool has_code(std::string_view text, ErrorCode code) { return error_code(text) == code.name(); }

// A fixed "code::message" kept as a constant: it compiles only when its code
// is a listed one.
consteval std::string_view coded_text(std::string_view text) {
  (void)ErrorCode(error_code(text));
  return text;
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
