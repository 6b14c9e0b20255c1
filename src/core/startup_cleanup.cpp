/*
 * Deletes temporary entries and stamp caches left unused, in two passes that share one clock
 * reading. In the temporary folder the name picks the test: entries that carry a process id go
 * once that process is gone, plugin ZIP entries go by age. Stamp caches are first grouped by the
 * 16 hex digits that open their names, then judged as a group. An entry whose name, owner or age
 * cannot be read is kept.
 */
#include "core/startup_cleanup.hpp"

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/project_identity.hpp"
#include "core/temp_folders.hpp"
#include "core/temp_item_notes.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::array owner_gone_prefixes = {
    std::string_view{"corvane-local-snapshot-"}, std::string_view{"corvane-cloud-upload-"},
    std::string_view{"corvane-cloud-download-"}, std::string_view{"corvane-manifest-spool-"},
    std::string_view{"corvane-preview-"},        std::string_view{"corvane-targets-"},
    std::string_view{"corvane-cmp-"},            std::string_view{"corvane-diff-"},
    std::string_view{"corvane-plan-"},           std::string_view{"corvane-cloud-previous-"},
};
constexpr std::string_view plugin_zip_prefix = "corvane-plugin-zip-";
constexpr std::time_t plugin_zip_max_age = 86'400;
constexpr std::time_t stamp_cache_max_age = 7'776'000;

// The entry's own modification time, not its link target's.
std::optional<std::time_t> own_mtime(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtime;
}

// Looks at the entry itself, so a symbolic link to a regular file does not count.
bool is_regular_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool should_remove_temp_entry(std::string_view name, const fs::path& path, const TempCleanupContext& context) {
  for (std::string_view prefix : owner_gone_prefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // For "corvane-diff-4711-x" the rest is "4711-x" and the id is read from "4711". Without a
    // second dash the whole rest must be the number.
    auto pid = owner_pid_in_name(rest.substr(0, rest.find('-')));
    // Ids from 2^31 up would turn negative as a pid_t, and kill() takes negative numbers for
    // process groups, so such entries stay.
    if (!pid || *pid == context.own_pid || *pid >= 2'147'483'648u) return false;
    return !context.process_exists(*pid);
  }
  if (!name.starts_with(plugin_zip_prefix)) return false;
  auto mtime = own_mtime(path);
  // An entry exactly 86'400 seconds old goes. One dated in the future stays, since its age is
  // unknown.
  return mtime && *mtime <= context.now && context.now - *mtime >= plugin_zip_max_age;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_stamp_cache_name(std::string_view name) {
  // The 21 characters are 16 hex digits and ".json". More may follow, so
  // "0123456789abcdef.json.bak" belongs to the same group as the name without ".bak".
  if (name.size() < 21 || name.substr(16, 5) != ".json") return false;
  for (char c : name.substr(0, 16))
    if (!is_hex_digit(c)) return false;
  return true;
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  // Id 0 means the caller's own process group here, so it counts as existing and an entry with
  // that id is kept.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::uint32_t> owner_pid_in_name(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value before the next multiplication is at most 4294967295
    // and the 64-bit sum cannot overflow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::size_t remove_leftover_temp_entries(const fs::path& temp_folder, const TempCleanupContext& context) {
  std::error_code ec;
  fs::directory_iterator entries(temp_folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!base::is_valid_utf8(name)) continue;
    if (should_remove_temp_entry(name, entry.path(), context) && remove_path(entry.path())) ++removed;
  }
  return removed;
}

std::size_t remove_unused_stamp_caches(const fs::path& stamps_folder, std::time_t now) {
  struct Group {
    std::vector<fs::path> files;
    bool in_use = false;
  };
  std::error_code ec;
  fs::directory_iterator entries(stamps_folder, ec);
  if (ec) return 0;
  // Keys in the order the folder listed them, because the map sorts its own.
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!base::is_valid_utf8(name) || !is_stamp_cache_name(name) || !is_regular_entry(entry.path())) continue;
    std::string key = name.substr(0, 16);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.files.push_back(entry.path());
    auto mtime = own_mtime(entry.path());
    // One such file keeps the whole group: with members 100 days and 2 days old, neither is
    // deleted. An unreadable or future time also counts as in use.
    if (!mtime || *mtime > now || now - *mtime < stamp_cache_max_age) it->second.in_use = true;
  }
  std::size_t removed = 0;
  for (const auto& key : order) {
    const Group& group = groups[key];
    if (group.in_use) continue;
    bool whole = true;
    for (const auto& file : group.files) {
      // The first failure ends the group. Files already unlinked stay gone, but the group is not
      // counted.
      if (::unlink(file.c_str()) != 0) {
        whole = false;
        break;
      }
    }
    if (whole) ++removed;
  }
  return removed;
}

void clean_leftover_temp_items(const fs::path& app_data_folder) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Without a system temporary folder the noted leftovers are skipped too, while the stamp caches
  // below are still handled.
  if (auto temp = system_temp_folder()) {
    TempCleanupContext context{static_cast<std::uint32_t>(::getpid()), now, process_exists};
    if (auto count = remove_leftover_temp_entries(*temp, context) + remove_noted_leftovers(app_data_folder, context))
      log::info("corvane", "removed {} leftover temporary item(s)", count);
  }
  if (auto count = remove_unused_stamp_caches(app_data_folder / "backup-stamps", now))
    log::info("corvane", "removed {} unused backup file stamp cache(s)", count);
}

}  // namespace corvane
