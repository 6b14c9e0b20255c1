#pragma once
// Files as they were at a save point: size, kind and hash, and one file
// version's bytes.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_id.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct FileInfoRecord {
  std::optional<std::uint64_t> size;
  std::optional<std::string> hash;
  bool is_file = true;
  bool operator==(const FileInfoRecord&) const = default;
};

using FileInfoMap = std::map<std::string, FileInfoRecord>;

inline constexpr std::size_t file_info_batch = 40;
inline constexpr std::uint64_t preview_size_limit = 67108864;

FileInfoMap parse_file_info(std::string_view output);

// Runs of at most 40 paths; no paths runs nothing.
ErrorOr<FileInfoMap> zarn_file_info(const ZarnClient& client, const std::string& folder, const RevisionId& revision,
                                    const std::vector<std::string>& paths);

// None when the path is no file at that revision.
ErrorOr<std::optional<std::uint64_t>> file_info_size(const ZarnClient& client, const std::string& folder,
                                                     const RevisionId& revision, std::string_view path);

ErrorOr<void> zarn_file_write(const ZarnClient& client, const std::string& folder, const RevisionId& revision,
                              std::string_view path, const std::filesystem::path& output);

struct VersionWrite {
  RevisionId revision;
  std::string path;  // in that save point
  std::filesystem::path output;
};

inline constexpr std::size_t file_write_batch = 500;

// The versions written by `file write --stdin` runs of at most 500 files each,
// `cancel` read before every run ("cancelled::…"). A run stops at the first
// file it cannot write, and its error names that path; files written before
// it stay for the caller to remove.
ErrorOr<void> zarn_file_write_many(const ZarnClient& client, const std::string& folder,
                                   const std::vector<VersionWrite>& writes, const std::atomic<bool>& cancel);

ErrorOr<std::string> extract_version_for_preview(ZarnClient& client, std::string_view project_path,
                                                 const RevisionId& revision, std::string_view path);

}  // namespace corvane
