/*
 * Makes a project out of a server's repository, and brings an open project up to its server's
 * newest save point. A checkout goes through its refusals first, then creates the repository,
 * records the server's approval, puts the folder on the open list and moves it. CheckoutUndo is
 * told of each step once it is done, so that undo can take back what this run added and leave what
 * was there before. A sync finds the folder on the open list, records the approval and makes the
 * same move through move_to_branch_head, without an undo.
 */
#include "zarn_client/checkout.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "core/settings_accessors.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history_deletion.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/remote_trust.hpp"
#include "zarn_client/remotes.hpp"
#include "zarn_client/revision_id.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view log_target = "corvane::zarn_client";

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat failure
// reads as absent.
bool exists_unfollowed(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A failure to record the approval only keeps later pushes local.
bool approve(const fs::path& settings_json, std::string_view project_path, std::string_view url) {
  auto trusted = trust_remote(settings_json, project_path, url);
  if (!trusted) log::error(log_target, "failed to record the approved external remote: {}", trusted.error());
  return trusted.has_value();
}

// What a checkout changed, undone when it fails after the repository exists.
class CheckoutUndo {
 public:
  CheckoutUndo(ZarnClient& client, std::string dest, std::string url)
      : client_(client), dest_(std::move(dest)), url_(std::move(url)) {}

  void repository_created() { created_ = true; }
  void trust_added() { trust_added_ = true; }
  void registered(ProjectHandlePtr handle) { handle_ = std::move(handle); }

  // Hands back the error it was given: trouble during the undo is logged and does not hide why the
  // checkout failed. The folder leaves the open list first, so look-ups there no longer find it
  // while its repository is being removed.
  Error undo(Error error) {
    if (handle_) remove_open_project(client_, dest_);
    if (trust_added_) {
      auto forgotten = change_app_settings(client_.settings_path(), [&](SettingsFile& settings) {
        // Path and address must both match, so approvals of the same folder for other servers
        // stay.
        std::erase_if(settings.trusted_remotes, [&](const TrustedRemote& entry) {
          return same_path_text(entry.project_path, dest_) && entry.remote_url == url_;
        });
      });
      if (!forgotten) log::error(log_target, "failed to withdraw the approval of a failed checkout: {}", forgotten.error());
    }
    if (created_) remove_repository();
    return error;
  }

 private:
  // Renamed aside first, so a removal that stops halfway never leaves
  // something that looks like a repository.
  void remove_repository() {
    std::optional<ProjectLock> lock;
    if (handle_) lock.emplace(handle_);  // lets an engine run on the folder finish first
    fs::path repository = fs::path(dest_) / ".zarn";
    fs::path aside = staged_path(dest_, ".zarn", next_deletion_operation_id());
    std::error_code ec;
    fs::rename(repository, aside, ec);
    // Both calls report through the same ec. If the rename fails, the removal is skipped and the
    // repository keeps its name.
    if (!ec) fs::remove_all(aside, ec);
    if (ec) log::error(log_target, "failed to remove the repository of a failed checkout in {}: {}", dest_, ec.message());
  }

  ZarnClient& client_;
  const std::string dest_;
  const std::string url_;
  bool created_ = false;
  bool trust_added_ = false;
  ProjectHandlePtr handle_;
};

// "/p/demo" gives "demo". "/p/demo/" has an empty last component, so the whole path serves as the
// name.
std::string project_name_for(const std::string& path) {
  auto last = fs::path(path).filename();
  return (!last.empty() && last != "." && last != "..") ? base::lossy_utf8(last.string()) : path;
}

// The latest save point of the branch, with the folder moved to it. The runs read the server: one
// that could not read it fails the move before anything moved, rather than settle for the local
// save points.
ErrorOr<void> move_to_branch_head(ZarnClient& client, const std::string& folder, bool reset,
                                  const std::optional<RemoteAddress>& address) {
  auto branch = TRY(read_current_branch(client, folder));
  EngineRunNotes notes;
  auto listed = run_zarn(client, folder, {"history", "--branch", branch, "1"}, std::nullopt, nullptr, &notes);
  if (!listed) return fail(map_sync_error(listed.error(), address));
  if (auto unread = server_read_failure(notes.warnings, address)) return fail(std::move(*unread));
  auto newest = parse_history_record(*listed);
  // A branch without save points is a success that moves nothing.
  if (newest.empty()) return {};
  auto moved = sync_to_revision(client, folder, TRY(RevisionId::parse(newest.front().hash)), reset);
  if (!moved) return fail(map_sync_error(moved.error(), address));
  return {};
}

}  // namespace

bool is_valid_repository_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    unsigned char lead = static_cast<unsigned char>(name[pos]);
    // The lead byte gives the character's length: 0xc3 means 2, 0xe3 means 3. A stray continuation
    // byte such as 0x80 also counts as 2. substr cuts the length at the end of the name and pos
    // advances by what was really taken, so a truncated character cannot run past the end.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    std::string_view character = name.substr(pos, length);
    pos += character.size();
    // Looking at the lead byte is enough here, because each character refused by this test is a
    // single ASCII byte.
    if (lead <= 0x20 || lead == 0x7f || std::string_view("#%/?\\@").find(static_cast<char>(lead)) != std::string_view::npos)
      return false;
    // U+0080..U+009F and the white space beyond ASCII.
    if (character.size() == 2 && lead == 0xc2 && static_cast<unsigned char>(character[1]) <= 0x9f) return false;
    // A character that trims to nothing is white space: U+3000, the bytes e3 80 80, is refused
    // here.
    if (length > 1 && base::trim_white_space(character).empty()) return false;
  }
  return true;
}

ErrorOr<RegisteredProject> checkout_external_project(App& app, ZarnClient& client, const CheckoutRequest& request) {
  std::string host(base::trim_white_space(request.host));
  std::string repo_name(base::trim_white_space(request.repo_name));
  if (!is_valid_remote_host(host) || !is_valid_repository_name(repo_name))
    return fail(codes::invalid_remote, "server address and repository name are required");
  const std::string& dest = request.dest_path;
  TRY(check_project_folder_path(dest));
  std::error_code ec;
  // With the error code overload, a path that cannot be examined is refused like one that is no
  // directory, without an exception.
  if (!fs::is_directory(dest, ec)) return fail(codes::not_a_directory, "selected path is not a directory");
  if (registered_project_path(client, dest)) return fail(codes::already_open, "this folder is already open");
  if (!is_reachable(host, request.port)) return fail(codes::remote_unreachable, fmt::format("{}:{}", host, request.port));

  std::string url = fmt::format("grpc://{}:{}/{}", host, request.port, repo_name);
  CheckoutUndo undo(client, dest, url);
  // Must be read before the create run, after which .zarn is there either way. A repository that
  // was already in the folder is not marked as created, so a failed checkout leaves it in place.
  bool had_repository = exists_unfollowed(fs::path(dest) / ".zarn");
  TRY(run_zarn_command(client, dest, {"repository", "create", url}));
  if (!had_repository) undo.repository_created();

  // Also read before the step it guards: an approval that stood before this checkout must survive
  // its failure, so only a newly recorded one is passed to the undo.
  bool trusted_before = is_remote_trusted(client.settings_path(), dest, url);
  if (approve(client.settings_path(), dest, url) && !trusted_before) undo.trust_added();

  auto handle = shared_project_handle(client, dest);
  auto identity = identify_project_directory(dest);
  // No handle has been registered with the undo yet, so this call leaves the open list alone and
  // removes the repository without taking a project lock.
  if (!identity) return fail(undo.undo(std::move(identity).error()));
  {
    // The look-up near the top released this lock, and another open may have run since then. The
    // second test and the insertion share one hold of the lock, so the same path text cannot be
    // listed twice.
    std::lock_guard lock(client.open_projects_lock);
    // Opened by someone else meanwhile: that project now owns the repository.
    if (std::any_of(client.open_projects.begin(), client.open_projects.end(),
                    [&](const OpenProject& project) { return project.path == dest; }))
      return fail(codes::already_open, "this folder is already open");
    client.open_projects.push_back({dest, std::move(*identity), handle});
  }
  // Stays outside the locked block, as does the move below: undo takes open_projects_lock again
  // through remove_open_project, and a std::mutex must not be locked twice by one thread.
  undo.registered(handle);
  if (auto moved = move_to_branch_head(client, dest, true, parse_remote_url(url)); !moved) return fail(undo.undo(std::move(moved).error()));

  // Reached only after the move succeeded, so a failed checkout neither starts a watcher nor saves
  // the folder among the open projects.
  RegisteredProject registered{project_name_for(dest), dest, false};
  auto& hooks = engine_client_hooks();
  if (hooks.start_folder_watcher) hooks.start_folder_watcher(app, dest);
  save_open_project_paths(client, client.settings_path());
  if (hooks.refresh_tray) hooks.refresh_tray(app);
  return registered;
}

ErrorOr<HistoryPosition> sync_project_with_remote(ZarnClient& client, std::string_view project_path) {
  auto folder = TRY(find_open_project_path(client, project_path));
  auto url = read_remote_url(folder);
  if (!url) return fail(codes::no_remote, "this project has no remote server configured");
  auto address = parse_remote_url(*url);
  // An address that does not parse skips this probe and is left for the engine run to judge.
  if (address && !is_reachable(address->host, address->port)) return fail(codes::remote_unreachable, endpoint_text(*address));
  (void)approve(client.settings_path(), project_path, *url);
  TRY(move_to_branch_head(client, folder, false, address));
  return read_current_and_latest(client, folder);
}

}  // namespace corvane
