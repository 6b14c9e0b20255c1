#pragma once
// Pieces every host function of module "corvane" shares: its parameters,
// the memory check that comes first, and the replies.

#include "core/error.hpp"
#include "plugin/host_functions.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::plugin {

inline constexpr auto host_i32 = wabt::interp::ValueType::I32;
inline constexpr auto host_i64 = wabt::interp::ValueType::I64;

inline std::uint32_t param_u32(const wabt::interp::Values& params, std::size_t index) {
  return params[index].Get<std::uint32_t>();
}

// "plugin does not export memory" when the guest has none.
ErrorOr<void> require_guest_memory(HostCall& call);

// The bytes go to the guest; the packed word becomes the result.
ErrorOr<void> reply_bytes(HostCall& call, wabt::interp::Values& results, std::span<const std::uint8_t> bytes);

// Compact, members in ascending key order.
ErrorOr<void> reply_json(HostCall& call, wabt::interp::Values& results, const nlohmann::json& reply);

// {"error": text, "ok": false}
nlohmann::json failure_reply(std::string_view error);

}  // namespace corvane::plugin
