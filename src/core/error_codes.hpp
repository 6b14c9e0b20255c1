#pragma once
// The failure codes as names the compiler checks: `codes::not_found` and the
// rest come from the one list (error_codes.list) the page is tested against,
// so a misspelt code stops the build instead of reaching the page as a code
// it has no text for.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error_code_list.hpp"

namespace corvane {

namespace error_code_detail {
#define CORVANE_ERROR_CODE_NAME(constant, code) std::string_view(code),
inline constexpr std::array names{CORVANE_ERROR_CODES(CORVANE_ERROR_CODE_NAME)};
#undef CORVANE_ERROR_CODE_NAME

// Reached only when a code that is not in the list is named while compiling;
// being no constant expression, it turns that use into a compile error.
inline std::size_t not_a_listed_error_code() { return names.size(); }
}  // namespace error_code_detail

class ErrorCode {
 public:
  // Only a listed name compiles; a text read at run time goes through
  // `find_error_code`.
  consteval ErrorCode(std::string_view code) : index_(index_of(code)) {}
  template <std::size_t size>
  consteval ErrorCode(const char (&code)[size]) : index_(index_of(std::string_view(code, size - 1))) {}

  constexpr std::string_view name() const { return error_code_detail::names[index_]; }
  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;

  friend constexpr std::optional<ErrorCode> find_error_code(std::string_view code);

 private:
  struct AtIndex {};
  constexpr ErrorCode(AtIndex, std::size_t index) : index_(index) {}

  static consteval std::size_t index_of(std::string_view code) {
    for (std::size_t i = 0; i < error_code_detail::names.size(); ++i)
      if (error_code_detail::names[i] == code) return i;
    return error_code_detail::not_a_listed_error_code();
  }

  std::size_t index_;
};

// The listed code of that name, or nothing for a text the list lacks.
constexpr std::optional<ErrorCode> find_error_code(std::string_view code) {
  for (std::size_t i = 0; i < error_code_detail::names.size(); ++i)
    if (error_code_detail::names[i] == code) return ErrorCode(ErrorCode::AtIndex{}, i);
  return std::nullopt;
}

// How many codes the list holds.
inline constexpr std::size_t error_code_count = error_code_detail::names.size();

namespace codes {
#define CORVANE_ERROR_CODE_CONSTANT(constant, code) inline constexpr ErrorCode constant{code};
CORVANE_ERROR_CODES(CORVANE_ERROR_CODE_CONSTANT)
#undef CORVANE_ERROR_CODE_CONSTANT
}  // namespace codes

}  // namespace corvane
