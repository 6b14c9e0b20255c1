#pragma once
// What a backup target answers when it cannot take one more object: its
// storage or the account's quota is used up. No retry mends it.

#include <string_view>

#include "core/error.hpp"

namespace corvane {

inline const Error cloud_storage_full_error{codes::cloud_storage_full, "the cloud storage is full"};
inline bool is_cloud_storage_full(const Error& error) { return has_code(error, codes::cloud_storage_full); }

}  // namespace corvane
