#pragma once
// The error of a result a test expects to have failed. Reading .error() of a
// std::expected that holds a value is undefined behaviour: at best the test
// compares garbage and reports nothing useful. error_of fails the test at the
// caller's line instead, naming the value the result holds, and hands back an
// empty error so that the assertion around it fails as well.
//
//   EXPECT_EQ(testkit::error_of(parse(text)), "badInput::...");

#include <expected>
#include <source_location>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "error_text.hpp"

namespace corvane::testkit {

template <typename T, typename E>
void report_unexpected_success(const std::expected<T, E>& result, const std::source_location& where) {
  if constexpr (std::is_void_v<T>) {
    ADD_FAILURE_AT(where.file_name(), where.line()) << "expected a failure, but the result succeeded";
  } else {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected a failure, but the result holds the value " << ::testing::PrintToString(*result);
  }
}

// What a failed expectation hands back in place of the error.
template <typename E>
E no_error() {
  if constexpr (std::is_same_v<E, Error>)
    return Error::without_code("");
  else
    return E{};
}

template <typename T, typename E>
const E& error_of(const std::expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (!result.has_value()) return result.error();
  report_unexpected_success(result, where);
  static const E none = no_error<E>();
  return none;
}

// A temporary result gives its error away, so that a caller binding it to a
// reference does not keep one to a destroyed object.
template <typename T, typename E>
E error_of(std::expected<T, E>&& result, std::source_location where = std::source_location::current()) {
  if (!result.has_value()) return std::move(result).error();
  report_unexpected_success(result, where);
  return no_error<E>();
}

}  // namespace corvane::testkit
