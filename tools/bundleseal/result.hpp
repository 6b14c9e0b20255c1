#pragma once
// Failures are values: a one-line English description of what went wrong.
#include <expected>
#include <string>

namespace bundleseal {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace bundleseal
