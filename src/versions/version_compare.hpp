#pragma once
// Both versions of one file read into memory under a size limit, and the
// text difference of them for the page's file view.

#include "core/error.hpp"
#include "versions/text_diff.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_id.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

inline constexpr std::uint64_t text_compare_limit = 1048576;

std::vector<std::string> collect_file_paths(const std::map<std::string, std::string>& listing);

// One side: empty without a hash or when the file did not exist there;
// "compareTooLarge::…" above the limit.
ErrorOr<std::string> extract_compare_side(ZarnClient& client, std::string_view project_path, const std::string& root,
                                          const std::optional<RevisionId>& hash, std::string_view path,
                                          const std::filesystem::path& temp_folder, std::string_view side,
                                          std::uint64_t limit);

ErrorOr<std::pair<std::string, std::string>> compare_versions(ZarnClient& client, std::string_view project_path,
                                                              const std::optional<RevisionId>& left,
                                                              const std::optional<RevisionId>& right,
                                                              std::string_view path, std::uint64_t limit);

ErrorOr<VersionDiff> diff_lines(ZarnClient& client, std::string_view project_path,
                                const std::optional<RevisionId>& left, const std::optional<RevisionId>& right,
                                std::string_view path);

}  // namespace corvane
