#pragma once
// Raw DEFLATE (no zlib or gzip wrapper), the stored form of plugin secrets.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::plugin {

// Level 9; the error is the compressor's text.
ErrorOr<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data);

// None when the data is not one complete raw DEFLATE stream, or when it
// inflates to more than `limit` bytes.
std::optional<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> data, std::size_t limit);

}  // namespace corvane::plugin
