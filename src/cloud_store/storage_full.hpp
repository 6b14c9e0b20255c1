#pragma once
// What a backup target answers when it cannot take one more object: its
// storage or the account's quota is used up. No retry mends it.

#include <string_view>

#include "core/error.hpp"

namespace corvane {

inline constexpr std::string_view cloud_storage_full_error = coded_text("cloudStorageFull::the cloud storage is full");
inline bool is_cloud_storage_full(std::string_view error) { return has_code(error, codes::cloud_storage_full); }

}  // namespace corvane
