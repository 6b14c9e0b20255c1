#pragma once
// Removal of what earlier runs left behind when they ended mid-operation:
// temporary items of processes that are gone, old plugin ZIP folders, and
// backup file stamp caches no project has touched for 90 days. One pass per
// start on a thread of its own; it never fails and reports nothing.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace corvane {

// Whether a process with this id exists (the null signal succeeds or is
// refused for lack of permission).
bool process_exists(std::uint32_t pid);

struct TempCleanupContext {
  std::uint32_t own_pid = 0;
  std::time_t now = 0;  // seconds since 1970, taken once per run
  std::function<bool(std::uint32_t)> process_exists;
};

// The process id a temporary item name carries right after the prefix, when
// it is an unsigned decimal number of 32 bits (one leading "+" allowed).
std::optional<std::uint32_t> owner_pid_in_name(std::string_view rest_after_prefix);

// Pass 1 over the entries of the temporary folder; the number removed.
std::size_t remove_leftover_temp_entries(const std::filesystem::path& temp_folder, const TempCleanupContext& context);

// Pass 2 over the stamp caches; the number of cache groups removed.
std::size_t remove_unused_stamp_caches(const std::filesystem::path& stamps_folder, std::time_t now);

// Both passes: the system temporary folder, then `backup-stamps` in the
// application-data folder.
void clean_leftover_temp_items(const std::filesystem::path& app_data_folder);

}  // namespace corvane
