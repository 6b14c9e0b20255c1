#pragma once
// Whole-file reads and writes for the plugin host, with the system's error
// so that callers can put its description into their own texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::plugin {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::plugin
