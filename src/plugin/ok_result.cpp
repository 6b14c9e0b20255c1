/*
 * Turns a plugin's JSON reply into success or an error in two stages: read_ok_result builds the
 * record from text, and decode_ok_result judges it. An array goes to a reader by position and
 * everything else to a reader by member name, both filling the same OkResult.
 */
#include "plugin/ok_result.hpp"

#include "core/strict_json.hpp"

namespace corvane::plugin {
namespace {

constexpr std::string_view record_name = "struct OkResult";

// Both record shapes read the error through here, so they accept the same values for it.
ErrorOr<std::optional<std::string>> read_error_member(const json::Value& value) {
  return json::read_nullable(value, [](const json::Value& member) { return member.string(); });
}

ErrorOr<OkResult> read_from_array(const json::Value& value) {
  auto items = TRY(value.items());
  if (items.empty()) return fail(value.error("invalid length 0, expected struct OkResult with 2 elements"));
  // Three items give "invalid length 3, expected struct OkResult with 2 elements". One item is
  // enough: [false] reads as a refusal without a text.
  if (items.size() > 2)
    return fail(value.error(fmt::format("invalid length {}, expected struct OkResult with 2 elements", items.size())));
  OkResult result;
  result.ok = TRY(items[0].boolean());
  if (items.size() == 2) result.error = TRY(read_error_member(items[1]));
  return result;
}

ErrorOr<OkResult> read_from_value(const json::Value& value) {
  if (value.node().kind == json::Kind::Array) return read_from_array(value);
  OkResult result;
  TRY(value.fields(record_name,
                   {
                       {"ok", true, [&](const json::Value& member) -> ErrorOr<void> {
                          result.ok = TRY(member.boolean());
                          return {};
                        }},
                       {"error", false, [&](const json::Value& member) -> ErrorOr<void> {
                          result.error = TRY(read_error_member(member));
                          return {};
                        }},
                   }));
  return result;
}

}  // namespace

ErrorOr<OkResult> read_ok_result(std::string_view text) { return json::read_record(text, read_from_value); }

ErrorOr<void> decode_ok_result(std::string_view reply) {
  auto result = read_ok_result(reply);
  if (!result) return fail_without_code(fmt::format("invalid plugin response JSON: {}", result.error()));
  // An error text next to a true `ok` is ignored.
  if (result->ok) return {};
  // The test is for presence, not content: [false] yields "operation failed", while [false, ""]
  // passes on the empty text.
  return fail(Error::from_text(result->error ? *result->error : std::string("operation failed")));
}

ErrorOr<void> decode_ok_result(std::span<const std::uint8_t> reply) {
  return decode_ok_result(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
}

}  // namespace corvane::plugin
