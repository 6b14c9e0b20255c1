#pragma once
// Stored chunk copies that a deep verification downloaded and found not to
// open under the key, kept in `cloud-broken-chunks.json` in the
// application-data folder. A copy damaged without changing its size looks
// whole in a listing; this record is how the next backup that needs the
// chunk knows to store a fresh copy beside it instead of counting on the
// damaged one. Copies are named by the store's handle, per backup target and
// key folder.

#include "core/atomic_json.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct BrokenChunkCopy {
  std::string target;  // the backup-target plugin's name
  std::string key_id;
  std::string handle;
  auto operator<=>(const BrokenChunkCopy&) const = default;
};

struct BrokenChunkCopies {
  std::vector<BrokenChunkCopy> copies;  // sorted, no repeats
  bool operator==(const BrokenChunkCopies&) const = default;
};

struct BrokenChunkCopiesRecord {
  using Record = BrokenChunkCopies;
  static constexpr std::string_view display_name = "broken cloud chunk copies";
  static BrokenChunkCopies defaults() { return {}; }
  static ErrorOr<BrokenChunkCopies> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const BrokenChunkCopies& record);
};

inline constexpr std::string_view broken_chunks_file_name = "cloud-broken-chunks.json";

std::filesystem::path broken_chunks_path(const std::filesystem::path& app_data_folder);

// Adds the handles under the file's lock.
ErrorOr<void> remember_broken_chunk_copies(const std::filesystem::path& file, std::string_view target,
                                           std::string_view key_id, const std::set<std::string>& handles);

// The handles recorded for that target and key folder; an unreadable file
// is logged and gives none.
std::set<std::string> known_broken_chunk_copies(const std::filesystem::path& file, std::string_view target,
                                                std::string_view key_id);

}  // namespace corvane
