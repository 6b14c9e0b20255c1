/*
 * Gives users access to stored and current file contents: it opens a version as a read-only copy,
 * opens a working file, exports a version to a chosen path and lists a save point's files. Both
 * ways of opening refuse names whose extension could run code, then pass a path to the opener.
 * Each viewed version gets its own folder below "viewing" in the data folder, and the clean-up
 * loop later deletes those folders by age. Export instead writes a partial file beside the
 * destination and renames it into place once the engine has succeeded.
 */
#include "versions/viewing.hpp"

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/path_safety.hpp"
#include "core/temp_folders.hpp"
#include "zarn_client/dir_kind.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/free_space.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// One scalar of a name: the bytes of an invalid sequence's maximal subpart
// stand for one U+FFFD, as wherever names are shown.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  // The index moves on for an invalid sequence too; the callers' loops advance only through this
  // step.
  auto step = base::next_utf8(text, i);
  i += step.length;
  return step.valid ? step.scalar : U'\uFFFD';
}

// Characters outside ASCII letters and digits are skipped rather than ending the prefix, so
// "ab-12" with a count of 3 gives "ab1". A short input gives a shorter result. The outcome holds
// no separator and can go straight into a file or folder name.
std::string ascii_alnum_prefix(std::string_view hash, std::size_t count) {
  std::string out;
  for (char c : hash) {
    if (out.size() == count) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

// The extension of a display name: after its last dot, unless that dot leads.
std::optional<std::string_view> name_extension(std::string_view name) {
  // "x.tar.gz" gives "gz", ".profile" gives nothing and "a." gives an empty extension. The result
  // points into `name` and must not outlive it.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::unexpected<Error> open_blocked() {
  return fail(codes::open_blocked, "this file type could be executed, so it is not opened from here");
}

// The types a double click would run or install rather than show: first
// those of Windows and macOS (a project moves between machines, and a copy
// opened here may be opened there), then those a Linux desktop's default
// handler runs or installs (desktop entries, AppImages, scripts its shells
// and interpreters take, packages).
constexpr std::array<std::string_view, 48> blocked_extensions{
    "exe",     "com",  "bat",     "cmd",  "ps1",     "psm1",      "vbs",     "vbe",      "js",     "jse",
    "wsf",     "wsh",  "msi",     "msp",  "scr",     "lnk",       "url",     "hta",      "reg",    "cpl",
    "msc",     "pif",  "jar",     "appref-ms", "gadget", "sh",     "command", "app",      "pkg",    "dmg",
    "workflow", "scpt", "action", "desktop", "appimage", "run",    "bash",    "zsh",      "csh",    "ksh",
    "fish",    "py",   "pl",      "rb",   "deb",     "rpm",       "snap",    "flatpakref"};

}  // namespace

// Both "/" and "\" count as separators. Trailing dots and spaces go last, so "docs/a:b.exe. "
// becomes "a_b.exe" and the extension check sees "exe" rather than an empty extension.
std::string file_name_of(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    char32_t c = next_scalar(last, i);
    // Zero-width and text-direction characters are dropped, not replaced: they are invisible, and
    // a direction override can make a name display with a different ending than it has.
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
      continue;
    bool replace = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' ||
                   c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
    base::append_utf8(out, replace ? U'_' : c);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A path ending in a separator, or a last component of dots and spaces alone, leaves nothing,
  // and a copy still needs a name.
  return out.empty() ? "file" : out;
}

// Only the last extension decides: "Setup.EXE" is blocked through "exe", while "notes.exe.txt" is
// judged by "txt". The table must stay in lower case, since only the name is folded before the
// exact comparison.
bool is_blocked_extension(std::string_view name) {
  auto extension = name_extension(name);
  if (!extension) return false;
  std::string lower(*extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(blocked_extensions.begin(), blocked_extensions.end(), lower) != blocked_extensions.end();
}

// "report.docx" with a hash starting "3f9a12bc77" becomes "report [3f9a12bc].docx". The extension
// stays last and uncut because the default application is chosen by it.
std::string viewing_copy_name(std::string_view display_name, std::string_view hash) {
  auto extension = name_extension(display_name);
  std::string_view stem = extension ? display_name.substr(0, display_name.size() - extension->size() - 1) : display_name;
  std::string cut;
  std::size_t count = 0;
  // Counts decoded characters, not bytes, so the cut never splits a multi-byte character.
  for (std::size_t i = 0; i < stem.size() && count < 100; ++count) base::append_utf8(cut, next_scalar(stem, i));
  std::string name = fmt::format("{} [{}]", cut, ascii_alnum_prefix(hash, 8));
  if (extension) name += fmt::format(".{}", *extension);
  return name;
}

// Write permission is restored only for regular files directly in the folder, which is where
// viewing copies lie. The link status is used so that a symbolic link is passed over instead of
// changing the permissions of its target.
void remove_tree(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code entry_error;
    if (entry.symlink_status(entry_error).type() == fs::file_type::regular)
      fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::add, entry_error);
  }
  fs::remove_all(folder, ec);
}

ErrorOr<void> open_version_for_viewing(ZarnClient& client, Opener& opener, const fs::path& data_dir,
                                       std::string_view project_path, const RevisionId& hash, std::string_view path) {
  const std::string display = file_name_of(path);
  // Refused before the project lookup and any engine work, so a blocked type leaves nothing on
  // disk.
  if (is_blocked_extension(display)) return open_blocked();
  const fs::path root = data_dir / "viewing";
  TRY(validate_relative_path(path));
  std::string folder = TRY(lookup_open_project(client, project_path)).path;
  // The space check needs a size; when the engine's records give none, the copy is attempted
  // without it.
  if (auto size = TRY(file_info_size(client, folder, hash, path))) TRY(ensure_free_space(root, *size));
  std::uint32_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  // The random part gives each opening its own folder, for example "3f9a12bc77de-0a1b2c3d", so
  // opening the same version again does not write over a read-only copy that may still be open.
  const fs::path version_folder = root / fmt::format("{}-{:08x}", ascii_alnum_prefix(hash.text(), 12), random);
  std::error_code ec;
  fs::create_directories(version_folder, ec);
  if (ec) return fail(codes::temp_path_invalid, fmt::format("failed to create the viewing folder: {}", ec.message()));
  const fs::path copy = version_folder / viewing_copy_name(display, hash.text());
  // A failed write can leave part of the file, so the whole folder goes before the engine's error
  // is passed on.
  if (auto written = zarn_file_write(client, folder, hash, path, copy); !written) {
    remove_tree(version_folder);
    return fail(std::move(written).error());
  }
  // Read-only, and never executable: the default application of an
  // executable file would run it.
  fs::permissions(copy, fs::perms::all & ~(fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read),
                  fs::perm_options::remove, ec);
  // Checked again on the name the copy really has on disk, since that is the name the opener
  // receives.
  if (is_blocked_extension(copy.filename().string())) {
    remove_tree(version_folder);
    return open_blocked();
  }
  return opener.open_path(copy);
}

ErrorOr<void> open_current_file(Opener& opener, std::string_view project_path, std::string_view path) {
  if (is_blocked_extension(file_name_of(path))) return open_blocked();
  fs::path target = TRY(resolve_in_project(fs::path(project_path), path));
  std::error_code ec;
  // This status follows symbolic links, so the type and permission checks below apply to the file
  // that would really open.
  auto status = fs::status(target, ec);
  if (ec || !fs::is_regular_file(status))
    return fail(codes::file_not_found, fmt::format("the file does not exist in the working folder: {}", path));
  constexpr auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // One executable bit for anyone is enough to refuse, so a file with mode 0744 is not opened
  // whatever its extension. This catches programs and scripts that carry no telling extension.
  if ((status.permissions() & exec_bits) != fs::perms::none) return open_blocked();
  return opener.open_path(target);
}

ErrorOr<void> export_version_to(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                std::string_view path, std::string_view destination) {
  std::string folder = TRY(lookup_open_project(client, project_path)).path;
  TRY(validate_relative_path(path));
  const fs::path dest{std::string(destination)};
  const std::string last = dest.filename().string();
  // "/tmp/" has an empty last component and is refused like "/tmp/..": the export needs a file
  // name to rename onto.
  if (!destination.starts_with('/') || last.empty() || last == "." || last == "..")
    return fail(codes::invalid_path, "the destination must be an absolute path to a file");
  const fs::path parent = dest.parent_path();
  if (parent.empty()) return fail(codes::invalid_path, "the destination has no parent folder");
  std::error_code ec;
  // Resolving the parent's links first lets the managed-folder check judge the real location. It
  // also means the parent must already exist.
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return fail(codes::invalid_path, fmt::format("the destination folder cannot be used: {}", ec.message()));
  if (auto real_project = fs::canonical(folder, ec); !ec) {
    // Only the first component below the project counts: for a project "/p", the parent "/p/x/sub"
    // gives "x/sub" and "x" is tested. "/q" gives "../q", which is outside, and the project folder
    // itself gives ".".
    auto inside = real_parent.lexically_relative(real_project);
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != "." && is_managed_component(*inside.begin()))
      return fail(codes::invalid_path, "the destination is inside a managed folder");
  }
  // A link is seen as a link here, not as its target. A missing destination passes, and so does a
  // regular file, which the export replaces.
  auto type = fs::symlink_status(dest, ec).type();
  if (type == fs::file_type::directory || type == fs::file_type::symlink)
    return fail(codes::invalid_path, "the destination is a folder or a symbolic link");
  // The engine writes beside the destination and the finished file is renamed
  // over it, so a failed or damaged read never empties the file already there.
  std::uint64_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  // The process id and random number keep simultaneous exports to one destination apart.
  const fs::path partial = real_parent / fmt::format(".{}.corvane-export-{}-{:016x}", last, ::getpid(), random);
  auto written = run_zarn(client, folder, {"file", "write", "--revision", hash.text(), "--path", std::string(path),
                                           "--output", partial.string()});
  if (!written) {
    fs::remove(partial, ec);
    return fail(std::move(written).error());
  }
  // Built from the resolved parent, so the rename lands in the folder that was checked, beside the
  // partial file.
  return replace_file(partial, real_parent / last);
}

ErrorOr<RevisionFiles> list_all_files_at(ZarnClient& client, std::string_view project_path, const RevisionId& hash) {
  auto files = TRY(list_revision_files(client, project_path, hash));
  if (files.empty()) return files;
  auto project = TRY(lookup_open_project(client, project_path));
  // Paths already known to be folders need no engine query; only the others are asked about, and
  // only when the listing did not mark folders itself.
  auto known_folders = files.folders_above_others();
  std::vector<DirKindRequest> requests;
  if (!files.folders_listed)
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!known_folders[i]) requests.push_back({std::string(files.path(i)), files.savepoint(i), hash.text()});
  std::set<std::string> folders;
  if (!requests.empty()) {
    // The project lock is held just for this query and released at the end of the block.
    auto lock = TRY(lock_project(project.handle));
    folders = TRY(resolve_dir_kinds(client, project.path, *project.handle, requests));
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (known_folders[i] || (!folders.empty() && folders.contains(std::string(files.path(i))))) files.mark_folder(i);
  return files;
}

std::size_t clean_viewing_folders_once(const fs::path& root, std::chrono::system_clock::time_point now,
                                       std::uint64_t max_age_seconds) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code entry_error;
    if (entry.symlink_status(entry_error).type() != fs::file_type::directory) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
    // A folder dated now or later stays, as after a clock set back. The limit itself also stays:
    // with 604800 seconds, an age of 604800 is kept and 604801 is removed.
    if (modified >= now || std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <=
                               static_cast<std::int64_t>(max_age_seconds))
      continue;
    remove_tree(entry.path());
    // Removal ignores its errors, so a folder counts only once it is really gone.
    if (!fs::exists(fs::symlink_status(entry.path(), entry_error))) ++removed;
  }
  return removed;
}

// The stop check runs between passes, so a request to stop takes effect only after the current
// sleep returns.
void clean_expired_viewing_folders(const fs::path& root, std::uint64_t max_age_seconds, std::uint64_t pause_seconds,
                                   const ViewingCleanupClock& clock) {
  while (clock.keep_running()) {
    if (auto count = clean_viewing_folders_once(root, clock.now(), max_age_seconds); count > 0)
      log::info("corvane::viewing", "removed {} expired viewing folder(s)", count);
    clock.sleep(std::chrono::seconds(pause_seconds));
  }
}

}  // namespace corvane
