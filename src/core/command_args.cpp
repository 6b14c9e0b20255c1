/*
 * Describes JSON values for refusal messages and reads 64-bit integers out of command arguments.
 * The narrower unsigned readers in the header pass their own maximum and type name to
 * read_unsigned_arg, so the range check and its wording live in one place.
 */
#include "core/command_args.hpp"

namespace corvane {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // A text that is not UTF-8 is named all the same: the reader's message
    // must never become a failure of its own.
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

ErrorOr<std::uint64_t> read_unsigned_arg(const nlohmann::json& value, std::uint64_t max, std::string_view name) {
  // True for both of the library's integer kinds, signed and unsigned; a number stored as floating
  // point, even 1.0, is refused here.
  if (!value.is_number_integer()) return invalid_type(value, name);
  // The sign is tested before the unsigned conversion, which would turn -1 into
  // 18446744073709551615 and let it pass as a u64.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return fail_without_code(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
  auto v = value.get<std::uint64_t>();
  if (v > max) return fail_without_code(fmt::format("invalid value: integer `{}`, expected {}", v, name));
  return v;
}

ErrorOr<std::int64_t> read_signed_arg(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast below, so it is
    // refused first.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return fail_without_code(fmt::format("invalid value: integer `{}`, expected i64", v));
    return static_cast<std::int64_t>(v);
  }
  return invalid_type(value, "i64");
}

}  // namespace corvane
