// Command bodies of the local encrypted archive: the destination check, the
// backup, the restore into an empty folder, and the two looks the page takes
// before it asks for the passphrase.

#include "backup_key/backup_key_store.hpp"
#include "commands/run_progress.hpp"
#include "base/errno_text.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "core/local_runs.hpp"
#include "core/settings.hpp"
#include "core/temp_item_notes.hpp"
#include "encrypted_backup/local_backup.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/open_projects.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace eb = encrypted_backup;
using nlohmann::json;

// The files done of all, of a run into or out of an archive, named by its
// kind and by the project folder it backs up or restores into.
constexpr std::string_view local_run_event = "corvane://local-run-progress";

// The keys set here are what the caller reads out of both the backup and the restore answer, so
// renaming one changes those commands' results. The outcome is a plain json, whose objects sort
// their keys by name, so the order of insertion does not reach the caller.
json report_json(const eb::EncryptedBackupReport& report) {
  nlohmann::ordered_json out;
  out["backup_id"] = report.backup_id;
  out["encrypted_chunks"] = report.encrypted_chunks;
  out["reused_chunks"] = report.reused_chunks;
  out["restored_files"] = report.restored_files;
  return json(out);
}

// Null means the destination was accepted; a refusal comes back as the error that TRY passes on.
ErrorOr<json> check_local_backup_destination_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto destination = TRY(call.arg<std::string>("destination"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  TRY(eb::check_local_backup_destination(call.app(), *client, *keychain, project, destination));
  return json(nullptr);
}

// Fills the request argument by argument, so a missing one ends the command before the keychain or
// the archive is touched.
ErrorOr<json> backup_project_encrypted_command(const CommandCall& call) {
  eb::LocalBackupRequest request;
  request.project_path = TRY(call.arg<std::string>("projectPath"));
  request.destination = TRY(call.arg<std::string>("destination"));
  request.passphrase = TRY(call.arg<std::string>("passphrase"));
  // Unlike the three fields above, this one may be absent without failing the command.
  request.recording_locale = TRY(call.optional_arg<std::string>("recordingLocale"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  AnnouncedKeychain announced(call.app(), *keychain);
  // The kind and path in the payload let a listener tell this run from a restore sent under the
  // same event name.
  RunProgressEvents events(call.app(), local_run_event, {{"kind", "backup"}, {"path", request.project_path}});
  // The callback holds events by reference, so the request's progress may not be called once this
  // function has returned.
  request.progress = [&](std::uint64_t done, std::uint64_t total) { events(done, total); };
  return report_json(TRY(eb::run_local_encrypted_backup(call.app(), *client, announced, request)));
}

// A missing id answers null and not an error; what fails here is a missing argument or client.
ErrorOr<json> local_backup_name_id_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto id = eb::local_backup_name_id(*client, project);
  return id ? json(*id) : json(nullptr);
}

// Has three outcomes: an error if the look at the source fails, null if it succeeds without an id,
// and otherwise the id.
ErrorOr<json> get_local_backup_id_command(const CommandCall& call) {
  auto source = TRY(call.arg<std::string>("source"));
  auto id = TRY(eb::get_local_backup_id(source));
  return id ? json(*id) : json(nullptr);
}

// Goes from cheap checks to the key, then the archive, then the opened project, and any failing
// step returns before the later ones run.
ErrorOr<json> restore_project_from_encrypted_backup(const CommandCall& call) {
  auto source = fs::path(TRY(call.arg<std::string>("source")));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto destination = fs::path(TRY(call.arg<std::string>("destProjectPath")));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  auto settings = TRY(call.state<Settings>("settings"));
  // Quitting asks about it, and may cut it short between chunks.
  LocalRunScope running(LocalRunKind::restore);

  struct stat status {};
  // stat follows symbolic links, so a link to a folder passes here; the lstat look further down is
  // the one that refuses it.
  if (::stat(destination.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return fail(codes::not_a_directory, "destination path is not a directory");
  AnnouncedKeychain announced(call.app(), *keychain);
  // The key file supplies both the backup id and the key that the archive is read with, so a
  // failed unlock ends the restore before the archive is looked at.
  auto unlocked = TRY(read_backup_key_file(announced, call.app().paths().data_dir, passphrase));
  // lstat looks at the link itself, so a symbolic link to an archive is refused as not being a
  // regular file.
  if (::lstat(source.c_str(), &status) != 0)
    return fail(codes::backup_not_found, fmt::format("failed to inspect archive: {}", base::errno_text(errno)));
  if (!S_ISREG(status.st_mode)) return fail(codes::invalid_backup_archive, "archive must be a regular file");
  auto archive_size = static_cast<std::uint64_t>(status.st_size);
  if (::lstat(destination.c_str(), &status) != 0)
    return fail(codes::invalid_restore_destination, fmt::format("failed to inspect restore destination: {}", base::errno_text(errno)));
  if (!S_ISDIR(status.st_mode)) return fail(codes::invalid_restore_destination, "restore destination must be a real directory");
  auto parent = destination.parent_path();
  // The parent is needed for the space check and the note. A bare "restored" has an empty parent,
  // and "/" has no relative part, so both are refused.
  if (parent.empty() || !destination.has_relative_path()) return fail(codes::invalid_restore_destination, "invalid destination");
  TRY(ensure_free_space(parent, archive_size));
  // Written before the restore begins, and the object lives until the command returns, so it spans
  // the opening of the project too.
  auto note = TempItemNote::write(call.app().paths().data_dir, parent, eb::restore_staging_prefix(destination));
  {
    // The enclosing block ends the life of the archive index, its wrapper and the progress events
    // before the project is opened.
    auto index = TRY(eb::read_backup_archive(source, unlocked.file.backup_id));
    eb::CancellableSource cut_short(index, local_run_cancel_requested(),
                                    Error(codes::cancelled, "the restore was cancelled before it finished"));
    RunProgressEvents events(call.app(), local_run_event, {{"kind", "restore"}, {"path", destination.string()}});
    TRY(eb::restore_encrypted_backup(cut_short, destination, unlocked.file.backup_id, unlocked.key,
                                     [&](std::uint64_t done, std::uint64_t total) { events(done, total); }));
  }
  auto project = TRY(eb::open_restored_project(*client, destination));
  // The hooks may be unset, so each is tested before the call.
  if (auto& start = engine_client_hooks().start_folder_watcher) start(call.app(), destination.string());
  save_open_project_paths(*client, settings->path());
  if (auto& refresh = engine_client_hooks().refresh_tray) refresh(call.app());
  return to_json_value(project);
}

// The strings are the names callers use, and the functions beside them can be renamed freely.
static const CommandRegistration registration{{
    {"check_local_backup_destination", check_local_backup_destination_command},
    {"backup_project_encrypted", backup_project_encrypted_command},
    {"restore_project_from_encrypted_backup", restore_project_from_encrypted_backup},
    {"get_local_backup_id", get_local_backup_id_command},
    {"local_backup_name_id", local_backup_name_id_command},
}};

}  // namespace
}  // namespace corvane
