#pragma once
// A file of random bytes (nothing of it stored twice) dated an hour back, so
// that a scan of its folder trusts the file's stamp and never reads it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace corvane::testkit {

inline void write_dated_file(const std::filesystem::path& file, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(file.parent_path());
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(file, std::ios::binary) << bytes;
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace corvane::testkit
