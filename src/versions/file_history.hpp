#pragma once
// Following one file back through the save points of the current branch, and
// finding save points by a changed file's name. Both read at most 60 deltas
// that the handle has not cached per call and hand back a page with a
// continuation hash, so a long history costs the engine a bounded number of
// runs per call.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/revision_id.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct DeltaChange {
  std::string path;  // no trailing "/"
  char letter = 0;   // 'A', 'D' or 'M'
  bool is_folder = false;
  bool operator==(const DeltaChange&) const = default;
};

struct FileHistoryEntry {
  std::string hash;
  std::string message;
  std::string timestamp;
  std::string kind;  // "added", "deleted" or "modified"
  std::optional<std::string> renamed_to;
  std::optional<std::string> renamed_from;
};

template <typename Entry>
struct FileHistoryPage {
  std::vector<Entry> entries;
  std::optional<std::string> next;
};

inline constexpr std::size_t uncached_deltas_per_call = 60;
inline constexpr std::size_t rename_check_change_limit = 200;
inline constexpr std::uint64_t compare_size_bound = 536870912;

std::vector<DeltaChange> parse_delta_changes(std::string_view delta);

// Lower-cased extension of the file name; empty for "..", a name without a
// dot, or one whose only dot leads.
std::string path_extension(std::string_view path);

bool rename_candidate_matches(const DeltaChange& change, char wanted, std::string_view path);
std::vector<std::string> rename_candidates(const std::vector<DeltaChange>& changes, char wanted, std::string_view path);

// Equal sizes per the engine, then equal bytes; every failure counts as no.
bool same_content_at_revisions(const ZarnClient& client, const std::string& root,
                               const std::pair<std::string, std::string>& first,
                               const std::pair<std::string, std::string>& second);

ErrorOr<bool> files_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// "Different" without reading when the first file exceeds 512 MiB.
ErrorOr<bool> files_equal_bounded(const std::filesystem::path& a, const std::filesystem::path& b);

ErrorOr<FileHistoryPage<FileHistoryEntry>> file_history_page(ZarnClient& client, std::string_view project_path,
                                                             std::string_view path,
                                                             const std::optional<std::string>& after,
                                                             std::optional<std::uint32_t> limit);

ErrorOr<FileHistoryPage<SavepointInfo>> search_file_history(ZarnClient& client, std::string_view project_path,
                                                            std::string_view query,
                                                            const std::optional<std::string>& after,
                                                            std::optional<std::uint32_t> limit);

nlohmann::json serialize_file_history_entry(const FileHistoryEntry& entry);

template <typename Entry, typename Serialize>
nlohmann::json file_history_page_json(const FileHistoryPage<Entry>& page, Serialize serialize) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : page.entries) entries.push_back(serialize(entry));
  return {{"entries", std::move(entries)}, {"next", page.next ? nlohmann::json(*page.next) : nlohmann::json(nullptr)}};
}

}  // namespace corvane
