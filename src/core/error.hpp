#pragma once
// Failures travel as values: an `Error` holds its listed code beside its
// message, so a branch on a failure compares codes and never reads text.
// The text form "code::message" is made only where a failure leaves the
// process (a reply to the page, a log line) and read only where one comes in
// (the engine's standard error, a plugin's answer, a stored file), through
// `Error::from_text`. The layers that carry no code (the atomic JSON files,
// the command binding) fail with a fixed English text and no code: its text
// form is that text alone, as the page has always received it.

#include <expected>
#include <fmt/format.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_codes.hpp"

namespace corvane {

class Error {
 public:
  Error(ErrorCode code, std::string_view message) : code_(code), message_(message) {}

  // A fixed English text of a layer that carries no code.
  static Error without_code(std::string text) { return Error(NoCode{}, std::move(text)); }

  // A failure text from outside the process, its code read once: a listed
  // code before the first "::" becomes the code; any other text (no
  // separator, a code the list lacks) is kept whole with no code, so its
  // text form is the text that came in.
  static Error from_text(std::string_view text) {
    auto separator = text.find("::");
    if (separator != std::string_view::npos)
      if (auto code = find_error_code(text.substr(0, separator)))
        return Error(*code, std::string(text.substr(separator + 2)));
    return without_code(std::string(text));
  }

  std::optional<ErrorCode> code() const { return code_; }
  const std::string& message() const { return message_; }

  // The text form: "code::message", or the message alone without a code.
  std::string text() const { return code_ ? fmt::format("{}::{}", code_->name(), message_) : message_; }

  // The same failure with more said after its message, as "code::message"
  // followed by the text was.
  Error followed_by(std::string_view more) const {
    Error longer = *this;
    longer.message_ += more;
    return longer;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  struct NoCode {};
  Error(NoCode, std::string text) : message_(std::move(text)) {}

  std::optional<ErrorCode> code_;
  std::string message_;
};

template <typename T = void>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> fail(ErrorCode code, std::string_view message) {
  return std::unexpected<Error>(Error(code, message));
}

inline std::unexpected<Error> fail_without_code(std::string text) {
  return std::unexpected<Error>(Error::without_code(std::move(text)));
}

// Whether the failure is one under that code.
inline bool has_code(const Error& error, ErrorCode code) { return error.code() == code; }

// Test output and the odd stream shows the text form, as a log line does.
inline std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace corvane

// A log line or a message that names a failure shows its text form.
template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};

// Evaluates an ErrorOr expression; returns its error from the enclosing
// function, else yields the value (void for ErrorOr<void>).
#define TRY(expression)                                                  \
  ({                                                                     \
    auto _try_result = (expression);                                     \
    if (!_try_result) [[unlikely]]                                       \
      return std::unexpected<::corvane::Error>(std::move(_try_result).error()); \
    std::move(_try_result).value();                                      \
  })
