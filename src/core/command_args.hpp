#pragma once
// Conversion of one JSON argument into a command parameter. The failure
// reasons read like a JSON reader's ("invalid type: string \"x\", expected
// u32"); the dispatcher wraps them in the binding text the page sees.
//
// A module with its own argument record specialises ArgReader<T>.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// How a JSON value is named when it is not what a parameter expects.
std::string describe_json_value(const nlohmann::json& value);

// A record written with its fields in a fixed order, as a command answer or
// event payload.
inline nlohmann::json plain_json(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

inline std::unexpected<Error> invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fail_without_code(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

template <typename T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static ErrorOr<std::string> read(const nlohmann::json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static ErrorOr<bool> read(const nlohmann::json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
  }
};

template <>
struct ArgReader<double> {
  static ErrorOr<double> read(const nlohmann::json& value) {
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
  }
};

template <>
struct ArgReader<nlohmann::json> {
  static ErrorOr<nlohmann::json> read(const nlohmann::json& value) { return value; }
};

ErrorOr<std::uint64_t> read_unsigned_arg(const nlohmann::json& value, std::uint64_t max, std::string_view name);
ErrorOr<std::int64_t> read_signed_arg(const nlohmann::json& value);

template <>
struct ArgReader<std::uint16_t> {
  static ErrorOr<std::uint16_t> read(const nlohmann::json& value) {
    return static_cast<std::uint16_t>(TRY(read_unsigned_arg(value, UINT16_MAX, "u16")));
  }
};

template <>
struct ArgReader<std::uint32_t> {
  static ErrorOr<std::uint32_t> read(const nlohmann::json& value) {
    return static_cast<std::uint32_t>(TRY(read_unsigned_arg(value, UINT32_MAX, "u32")));
  }
};

template <>
struct ArgReader<std::uint64_t> {
  static ErrorOr<std::uint64_t> read(const nlohmann::json& value) { return read_unsigned_arg(value, UINT64_MAX, "u64"); }
};

template <>
struct ArgReader<std::int64_t> {
  static ErrorOr<std::int64_t> read(const nlohmann::json& value) { return read_signed_arg(value); }
};

template <typename T>
struct ArgReader<std::vector<T>> {
  static ErrorOr<std::vector<T>> read(const nlohmann::json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(TRY(ArgReader<T>::read(item)));
    return out;
  }
};

// Inside a record or list a null stands for an absent optional value.
template <typename T>
struct ArgReader<std::optional<T>> {
  static ErrorOr<std::optional<T>> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(ArgReader<T>::read(value)));
  }
};

}  // namespace corvane
