/*
 * Turns a folder into a registered open project and maintains the stored list of such folders.
 * Opening checks the path, refuses a folder with an unfinished history deletion, creates a
 * repository when none is found, clears temporary items left by dead processes and only then adds
 * the folder to the client's list. Reopening builds on that and may sync the engine to the branch
 * head. Repository ids are taken from the engine's text output.
 */
#include "zarn_client/open_projects.hpp"

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "core/settings_accessors.hpp"
#include "core/settings_file.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/status.hpp"

#include <algorithm>
#include <limits>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

// `b` must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined for a
// 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The first two lines mix within the pairs v0/v1 and v2/v3; the last two mix across them and need
// those updated values, so they must follow.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// Compares spelling only and never touches the disk: "/a/./b" equals "/a/b", but symbolic links
// are not resolved.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Expects a name ending in ".tmp", since the last four bytes are cut unchecked. The process id is
// what precedes the first dash, or the whole stem without one: "1234-7.tmp" gives 1234.
std::optional<std::uint32_t> owner_pid(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 4);
  if (auto dash = stem.find('-'); dash != std::string_view::npos) stem = stem.substr(0, dash);
  auto pid = base::parse_decimal(stem, std::numeric_limits<std::uint32_t>::max());
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

// SipHash with one round per 8-byte word and three closing rounds. Bytes are assembled lowest
// first by shifting, so the result does not depend on the machine's byte order. Its value ends up
// in repository names, so changing it changes the name a given path produces.
std::uint64_t siphash13(std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The closing word carries the length in its top byte and the leftover bytes below: for nine
  // bytes it holds 9 at the top and the ninth byte at the bottom. It is mixed in even when nothing
  // is left over.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t k = 0; k < data.size() - full; ++k)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[full + k])) << (8 * k);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

nlohmann::json to_json_value(const RegisteredProject& project) {
  return {{"name", project.name}, {"path", project.path}, {"newly_initialized", project.newly_initialized}};
}

// Replaces each character outside ASCII letters, digits, "-", "." and "_" with "_", then appends
// the low 32 bits of the path's hash as eight hex digits. "My é" becomes "My__-" plus the digits,
// which tell apart folders of the same name in different places.
std::string repository_name_for(const std::string& name, std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    // One "_" per character, however many bytes it takes.
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    i += std::min(length, name.size() - i);
  }
  return fmt::format("{}-{:08x}", out, static_cast<std::uint32_t>(siphash13(path)));
}

// Removes an item only when its name yields a process id that no longer belongs to a running
// process; names that cannot be read that way are left alone.
void clean_stale_project_temp_items(const std::filesystem::path& project) {
  std::error_code ec;
  std::filesystem::directory_iterator it(project / ".corvane" / "tmp", ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!base::is_valid_utf8(name) || !name.ends_with(".tmp")) continue;
    auto pid = owner_pid(name);
    // From 2^31 upwards the id would turn negative as a pid_t, and kill would then address a
    // process group instead of one process.
    if (!pid || *pid >= (1u << 31) || *pid == static_cast<std::uint32_t>(::getpid())) continue;
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) continue;
    remove_path(entry.path());
  }
}

ErrorOr<void> check_project_folder_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(codes::invalid_path, "a project folder path cannot hold a NUL character");
  std::filesystem::path given(path);
  if (!given.is_absolute())
    return fail(codes::invalid_path, fmt::format("a project folder must be given by its absolute path, not \"{}\"", path));
  // The root (however it is spelt, or linked to) would put the whole file system under watch.
  std::error_code ec;
  // Resolves symbolic links, which the lexical test cannot see. If resolving fails, the lexical
  // test still catches spellings such as "/usr/..".
  auto real = std::filesystem::weakly_canonical(given, ec);
  if (given.lexically_normal() == given.root_path() || (!ec && real == real.root_path()))
    return fail(codes::invalid_path, fmt::format("the file-system root \"{}\" cannot be a project folder", path));
  return {};
}

ErrorOr<RegisteredProject> open_folder_as_project(ZarnClient& client, const std::string& path) {
  TRY(check_project_folder_path(path));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(codes::not_a_directory, ec.message());
  for (const auto& record : load_history_deletions(client.settings_path()))
    if (record.project == canonical || same_components(record.project, canonical))
      return fail(codes::history_delete_recovery_required, fmt::format("{}\n{}", canonical.string(), client.settings_path().string()));
  std::filesystem::directory_iterator listing(canonical, ec);
  if (ec) return fail(codes::history_delete_failed, ec.message());
  std::vector<std::string> leftovers;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Staged folders on the disk block the opening even when no settings record names the project;
    // the names found are gathered so that one error lists them together.
    if (name.starts_with(".zarn.corvane-delete-") || name.starts_with(".corvane.corvane-delete-"))
      leftovers.push_back(it->path().string());
  }
  if (!leftovers.empty()) {
    std::string joined;
    for (const auto& leftover : leftovers) joined += (joined.empty() ? "" : "\n") + leftover;
    return fail(codes::history_delete_recovery_required, joined);
  }
  {
    // Scoped so that this lock is released before the list of open projects is locked below.
    std::lock_guard lock(client.rollback_failed_lock);
    if (std::find(client.rollback_failed_paths.begin(), client.rollback_failed_paths.end(), path) !=
        client.rollback_failed_paths.end())
      return fail(codes::history_delete_rollback_failed, fmt::format("{}\n{}", path, client.settings_path().string()));
  }
  if (!std::filesystem::is_directory(path, ec)) return fail(codes::not_a_directory, "selected path is not a directory");
  std::filesystem::path given(path);
  auto last = given.filename();
  // "/work/film" is named "film"; a path ending in a slash has an empty last component, so the
  // whole path serves as the name.
  std::string name = (!last.empty() && last != "." && last != "..") ? base::lossy_utf8(last.string()) : path;
  auto handle = shared_project_handle(client, path);

  // Held from the duplicate check to the final push, including the engine run, so two simultaneous
  // openings of one path cannot both create a repository or register twice.
  std::lock_guard lock(client.open_projects_lock);
  for (const auto& project : client.open_projects)
    if (project.path == path) return RegisteredProject{name, path, false};
  bool created = false;
  struct stat info {};
  if (::stat((given / ".zarn").c_str(), &info) != 0) {
    TRY(run_zarn_command(client, path, {"repository", "create", repository_name_for(name, path), "--offline"}));
    created = true;
  }
  clean_stale_project_temp_items(given);
  // Must succeed before the push, so a folder that cannot be identified is never listed as open.
  auto identity = TRY(identify_project_directory(given));
  client.open_projects.push_back({path, std::move(identity), handle});
  return RegisteredProject{name, path, created};
}

void save_open_project_paths(ZarnClient& client, const std::filesystem::path& settings_json) {
  auto paths = open_project_path_strings(client);
  // The start-up restore registers the stored folders again: an unchanged
  // list is not flushed to the disk again while the window waits.
  if (load_app_settings(settings_json).open_project_paths == paths) return;
  (void)change_app_settings(settings_json, [&](SettingsFile& settings) { settings.open_project_paths = paths; });
}

void add_open_project_path(const std::filesystem::path& settings_json, const std::string& path) {
  auto stored = load_app_settings(settings_json).open_project_paths;
  if (std::find(stored.begin(), stored.end(), path) != stored.end()) return;
  (void)change_app_settings(settings_json, [&](SettingsFile& settings) {
    // Checked again on the list actually being edited, which may have gained the path since the
    // first load.
    auto& paths = settings.open_project_paths;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  });
}

// Folders that are currently not there are left out of the result but stay in the settings, so
// they show up again once they return.
std::vector<std::string> list_open_project_paths(const std::filesystem::path& settings_json) {
  std::vector<std::string> out;
  for (const auto& path : load_app_settings(settings_json).open_project_paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) out.push_back(path);
  }
  return out;
}

// Takes no project lock itself. The id is required, whereas `head` stays empty when the status
// header cannot be parsed or the branch has no usable history record.
ErrorOr<RepositoryId> read_repository_id(const ZarnClient& client, const std::string& folder) {
  auto output = TRY(run_zarn(client, folder, {"status"}));
  std::optional<std::string> id;
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = base::trim_white_space(raw);
    if (!line.starts_with("Repository ")) continue;
    std::string_view rest = base::trim_white_space(line.substr(11));
    // Other lines can also start with "Repository ", so only exactly 32 hex digits are accepted
    // and the search goes on otherwise.
    if (rest.size() != 32 || !std::all_of(rest.begin(), rest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    std::string lowered(rest);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    id = lowered;
    break;
  }
  if (!id) return fail(codes::unknown, "cannot read the repository ID");
  RepositoryId result{*id, std::nullopt};
  if (auto header = parse_status_header(output)) {
    auto newest = TRY(run_zarn(client, folder, {"history", "--branch", header->branch, "1"}));
    auto records = parse_history_record(newest);
    if (!records.empty() && !records.front().hash.empty()) result.head = records.front().hash;
  }
  return result;
}

ErrorOr<RepositoryId> project_repository_id(ZarnClient& client, std::string_view path) {
  auto project = TRY(lookup_open_project(client, path));
  auto lock = TRY(lock_project(project.handle));
  return read_repository_id(client, project.path);
}

ErrorOr<RegisteredProject> reopen_project(ZarnClient& client, const std::string& path) {
  auto registered = TRY(open_folder_as_project(client, path));
  auto project = TRY(lookup_open_project(client, path));
  // Without a branch head there is nothing to sync to, and the folder is simply left registered.
  auto head = TRY(read_branch_head(client, project.path));
  if (head) {
    auto position = TRY(read_current_and_latest(client, project.path));
    // Only a sync without reset when already at the head: it refreshes the
    // engine's state and leaves the restored files as they are.
    if (position.current == head->hash) TRY(sync_to_revision(client, project.path, TRY(RevisionId::parse(head->hash)), false));
  }
  return registered;
}

}  // namespace corvane
