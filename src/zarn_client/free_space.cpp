#include "zarn_client/free_space.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "core/dialogs.hpp"
#include "core/path_safety.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

namespace corvane {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// Resolving a path walks every folder on it, and a first save point can list
// 200,000 files in a few hundred folders: each folder is resolved once, and a
// file that is no link itself is judged by its folder. Any folder that does
// not resolve plainly sends its files through the whole check, for its words.
class SavepointPathResolver {
 public:
  explicit SavepointPathResolver(const std::filesystem::path& project) : project_(project) {}

  // Whether the checked path is the change's own path below the project: true
  // when its folder resolves plainly, false when it needs the whole check.
  ErrorOr<bool> resolves_plainly(std::string_view path) {
    std::string_view name = path;
    while (name.ends_with('/')) name.remove_suffix(1);
    auto slash = name.rfind('/');
    if (slash == std::string_view::npos) {
      TRY(validate_relative_path(path));
      return true;
    }
    std::string_view folder = name.substr(0, slash);
    if (!last_ || last_->first != folder) {
      auto [known, fresh] = folders_.try_emplace(std::string(folder), Folder{});
      if (fresh) {
        known->second.valid = validate_relative_path(known->first).has_value();
        known->second.plain = known->second.valid && resolve_in_project(project_, known->first).has_value();
      }
      last_ = &*known;
    }
    // Below a valid folder only the last name can make the path invalid; any
    // other path gets the whole check, for its words.
    std::string_view last = path.substr(slash + 1);
    if (!last_->second.valid || last.find('\0') != std::string_view::npos || last.starts_with("../") || last == "..")
      TRY(validate_relative_path(path));
    return last_->second.plain;
  }

 private:
  struct Folder {
    bool valid = false;  // passes the path check itself
    bool plain = false;  // and resolves inside the project without a link
  };
  std::filesystem::path project_;
  std::unordered_map<std::string, Folder> folders_;
  const std::pair<const std::string, Folder>* last_ = nullptr;  // a change list holds a folder's files together
};

// A change's own path examined without following a final link. Files are
// examined relative to their folder, kept open while the list stays in it,
// so the project's path is not walked again for each of them.
class OwnPathStat {
 public:
  explicit OwnPathStat(const std::filesystem::path& project) : prefix_(project.string() + "/") {}
  OwnPathStat(const OwnPathStat&) = delete;
  OwnPathStat& operator=(const OwnPathStat&) = delete;
  ~OwnPathStat() { close_folder(); }

  // 0, or the errno of the failed examination.
  int examine(std::string_view path, struct stat& info) {
    auto slash = path.rfind('/');
    if (path.ends_with('/')) return whole(path, info);  // a trailing slash follows a link to a folder
    std::string_view folder = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
    if (!open_ || folder != folder_) {
      close_folder();
      folder_.assign(folder);
      scratch_.assign(prefix_).append(folder);
      fd_.reset(::open(scratch_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      open_ = true;
    }
    if (!fd_.valid()) return whole(path, info);
    scratch_.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return ::fstatat(fd_.get(), scratch_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

 private:
  int whole(std::string_view path, struct stat& info) {
    scratch_.assign(prefix_).append(path);
    return ::lstat(scratch_.c_str(), &info) == 0 ? 0 : errno;
  }
  void close_folder() {
    fd_.reset();
    open_ = false;
  }

  std::string prefix_, folder_, scratch_;
  base::UniqueFd fd_;
  bool open_ = false;
};

// Sizes are read relative to each open folder, so no file's whole path is
// walked again: a first save point measures every file of the project.
// Folders that cannot be opened are skipped.
std::uint64_t folder_size_at(base::UniqueFd folder) {
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return 0;
  static_cast<void>(folder.release());  // closedir closes it now
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat info {};
    if (type == DT_REG || type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(info.st_mode)) total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
      if (!S_ISDIR(info.st_mode)) continue;
    } else if (type != DT_DIR) {
      continue;
    }
    base::UniqueFd child(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.valid()) total = saturating_add(total, folder_size_at(std::move(child)));
  }
  ::closedir(dir);
  return total;
}

std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    std::error_code ec;
    if (std::filesystem::exists(current, ec)) return current;
    if (!current.has_parent_path() || current.parent_path() == current) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<std::uint64_t> volume_of(const std::filesystem::path& path) {
  auto existing = nearest_existing(path);
  struct stat info {};
  if (!existing || ::stat(existing->c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_dev);
}

bool is_japanese(const std::optional<std::string>& locale) { return locale && locale->size() >= 2 && locale->starts_with("ja"); }

std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
    text.replace(pos, key.size(), value);
  return text;
}

}  // namespace

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

ErrorOr<std::uint64_t> free_space_for_path(const std::filesystem::path& path) {
  auto existing = nearest_existing(path);
  if (!existing) return fail_without_code(fmt::format("failed to find an existing folder for {}", path.string()));
  struct statvfs info {};
  if (::statvfs(existing->c_str(), &info) != 0)
    return fail_without_code(fmt::format("failed to query free space: {}", base::errno_text(errno)));
  return saturating_mul(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize));
}

std::uint64_t folder_size(const std::filesystem::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? folder_size_at(std::move(fd)) : 0;
}

ErrorOr<void> check_free_space(std::uint64_t needed, std::uint64_t free) {
  if (free >= needed) return {};
  return fail(codes::insufficient_disk_space, fmt::format("{}|{}", format_byte_size(needed), format_byte_size(free)));
}

ErrorOr<void> ensure_free_space(const std::filesystem::path& path, std::uint64_t needed) {
  auto free = free_space_for_path(path);
  if (!free) return {};
  return check_free_space(needed, *free);
}

ErrorOr<void> ensure_free_space_for_targets(const std::pair<std::filesystem::path, std::uint64_t>& first,
                                            const std::pair<std::filesystem::path, std::uint64_t>& second) {
  struct Group {
    std::filesystem::path path;
    std::optional<std::uint64_t> volume;
    std::uint64_t bytes;
  };
  std::vector<Group> groups;
  for (const auto* target : {&first, &second}) {
    auto volume = volume_of(target->first);
    auto match = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& group) { return volume && group.volume && *group.volume == *volume; });
    if (match != groups.end())
      match->bytes = saturating_add(match->bytes, target->second);
    else
      groups.push_back({target->first, volume, target->second});
  }
  for (const auto& group : groups) TRY(ensure_free_space(group.path, group.bytes));
  return {};
}

ErrorOr<SpaceEstimate> measure_savepoint_space(const std::filesystem::path& project,
                                               const ChangeList& changes, bool first_savepoint) {
  SpaceEstimate estimate;
  SavepointPathResolver paths(project);
  OwnPathStat own(project);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto change = changes[i];
    if (change.kind == ChangeKind::Deleted) continue;
    struct stat info {};
    int own_errno = own.examine(change.path, info);
    // A link is refused by the path check, yet it records no file bytes:
    // it must not stop the save point.
    if (own_errno == 0 && S_ISLNK(info.st_mode)) continue;
    if (!TRY(paths.resolves_plainly(change.path))) {
      auto resolved = TRY(resolve_in_project(project, change.path));
      own_errno = ::lstat(resolved.c_str(), &info) == 0 ? 0 : errno;
    }
    if (own_errno != 0)
      return fail(codes::recording_space_unavailable, fmt::format("cannot read {}: {}", change.path, base::errno_text(own_errno)));
    if (S_ISREG(info.st_mode)) estimate.record_bytes = saturating_add(estimate.record_bytes, static_cast<std::uint64_t>(info.st_size));
  }
  std::uint64_t needed = saturating_add(estimate.record_bytes, estimate.record_bytes / 10);
  needed = saturating_add(needed, saturating_mul(8192, changes.size()));
  estimate.needed_bytes = saturating_add(needed, 16777216);
  if (first_savepoint)
    estimate.folder_bytes = saturating_sub(saturating_sub(folder_size(project), folder_size(project / ".zarn")),
                                           folder_size(project / ".corvane"));
  auto free = free_space_for_path(project);
  if (!free) return fail(codes::recording_space_unavailable, free.error().text());
  estimate.free_bytes = *free;
  return estimate;
}

ErrorOr<void> show_disk_space_dialog(const std::optional<std::string>& locale, const std::string& project,
                                     const SpaceEstimate& estimate) {
  bool ja = is_japanese(locale);
  std::string name = std::filesystem::path(project).filename().string();
  std::string needed = format_byte_size(estimate.needed_bytes), free = format_byte_size(estimate.free_bytes);
  if (estimate.free_bytes >= estimate.needed_bytes) {
    std::string text = ja ? "「{name}」の初回の記録を開始しますか？\n\nフォルダの容量: {folder}\n記録対象の容量: {record}\n必要な追加空き容量（目安）: {needed}\n現在の空き容量: {free}\n\n初回の記録には、記録対象と同程度の追加容量が必要です。必要量には管理情報などの余裕を含めています。履歴が増えると、さらに容量を使います。"
                          : "Start recording \u201c{name}\u201d?\n\nFolder size: {folder}\nFiles to record: {record}\nEstimated additional free space required: {needed}\nAvailable space: {free}\n\nThe first recording needs roughly as much additional space as the files being recorded. The estimate includes room for metadata. History will use more space as it grows.";
    text = replace_all(std::move(text), "{name}", name);
    text = replace_all(std::move(text), "{folder}", format_byte_size(estimate.folder_bytes));
    text = replace_all(std::move(text), "{record}", format_byte_size(estimate.record_bytes));
    text = replace_all(std::move(text), "{needed}", needed);
    text = replace_all(std::move(text), "{free}", free);
    DialogRequest request{ja ? "初回の記録" : "First recording", std::move(text), ja ? "記録を開始" : "Start recording",
                          std::string(ja ? "キャンセル" : "Cancel")};
    auto answer = show_dialog(request);
    if (answer && *answer == request.confirm_label) return {};
    return fail(codes::cancelled, "initial recording cancelled");
  }
  std::string text = ja ? "空き容量が不足しているため、初回の記録を開始できません。\n\n必要な追加空き容量（目安）: {needed}\n現在の空き容量: {free}\n\nディスクに空きを作ってから、もう一度お試しください。"
                        : "There is not enough free space to start the first recording.\n\nEstimated additional free space required: {needed}\nAvailable space: {free}\n\nFree up disk space and try again.";
  text = replace_all(std::move(text), "{needed}", needed);
  text = replace_all(std::move(text), "{free}", free);
  show_dialog({ja ? "空き容量不足" : "Not enough disk space", std::move(text), "OK", std::nullopt});
  return check_free_space(estimate.needed_bytes, estimate.free_bytes);
}

}  // namespace corvane
