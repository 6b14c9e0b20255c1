#pragma once
// Whether there is room before large writes, and what a save point needs.

#include "core/error.hpp"
#include "zarn_client/change_list.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct SpaceEstimate {
  std::uint64_t folder_bytes = 0;  // first save point only
  std::uint64_t record_bytes = 0;
  std::uint64_t needed_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// "512 B", "1.5 KiB", ... up to TiB.
std::string format_byte_size(std::uint64_t bytes);

// Free bytes on the volume of the path or its nearest existing ancestor.
ErrorOr<std::uint64_t> free_space_for_path(const std::filesystem::path& path);

// Regular files below the folder; links are neither counted nor entered.
std::uint64_t folder_size(const std::filesystem::path& folder);

// "insufficientDiskSpace::{needed}|{free}" when short; an unreadable free
// space passes.
ErrorOr<void> ensure_free_space(const std::filesystem::path& path, std::uint64_t needed);
ErrorOr<void> check_free_space(std::uint64_t needed, std::uint64_t free);
ErrorOr<void> ensure_free_space_for_targets(const std::pair<std::filesystem::path, std::uint64_t>& first,
                                            const std::pair<std::filesystem::path, std::uint64_t>& second);

// The space a save point of these changes needs. Symbolic links among the
// changes add nothing, like folders.
ErrorOr<SpaceEstimate> measure_savepoint_space(const std::filesystem::path& project,
                                               const ChangeList& changes, bool first_savepoint);

// The first-recording dialog: a confirmation when the estimate fits, else a
// notice; nothing when the user chose to start recording.
ErrorOr<void> show_disk_space_dialog(const std::optional<std::string>& locale, const std::string& project,
                                     const SpaceEstimate& estimate);

}  // namespace corvane
