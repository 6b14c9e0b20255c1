/*
 * Writes an encrypted backup of a project into one tar archive on a local path and records the
 * outcome in the backup history. A run unlocks the key, makes a save point, locks the project, and
 * refuses unsaved changes or an existing file from another history. The archive is then built in a
 * locked temporary file beside its final name, flushed, read back and only then renamed into
 * place, so a failed run leaves an older archive as it was. The helpers for paths, the existing
 * archive and the temporary file serve that sequence, and a lighter check lets a destination be
 * judged before a run.
 */
#include "encrypted_backup/local_backup.hpp"

#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "base/errno_text.hpp"
#include "base/run_workers.hpp"
#include "core/local_runs.hpp"
#include "core/project_settings.hpp"
#include "core/temp_item_notes.hpp"
#include "encrypted_backup/archive_writer.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "encrypted_backup/tar_stream.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/pre_backup_savepoint.hpp"
#include "zarn_client/status.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// Trailing separators do not make a name: "a/b/" names "b".
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // A bare root stays as it is: "/" has no filename, but no relative part either, so the loop ends
  // there.
  return path;
}

// False for an empty path and for a bare root. A lone "a.tar" passes although its parent_path() is
// empty, because absolute_of later puts the current folder in front.
bool has_parent(const fs::path& path) { return !path.empty() && path.has_relative_path(); }

bool plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

ErrorOr<fs::path> absolute_of(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return fail_without_code(ec.message());
  return here / path;
}

// Resolves symbolic links and "..", and fails unless the whole path exists. A folder yet to be
// created must therefore be resolved through its nearest existing ancestor.
ErrorOr<fs::path> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail_without_code(base::errno_text());
  return fs::path(resolved);
}

// Compares whole components, not characters: "/a/bc" is not inside "/a/b", while "/a/b/c" and
// "/a/b" itself are. It never looks at the disk, so both paths must be resolved first or a link
// could hide the relation.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ErrorOr<void> full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_without_code(base::errno_text());
  }
  return {};
}

// Tells whether the name still leads to the open file, by device and inode. lstat keeps a symbolic
// link at that name from passing as its target, and a failure of either call counts as no.
bool same_file(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

// Resolves both paths and creates the destination folder if needed. It is tested against the
// project twice: before creation, so that no folder is made inside the project, and after it, on
// the path that really came to be.
ErrorOr<ResolvedDestination> check_backup_destination(const fs::path& project_path, const fs::path& destination_folder) {
  auto project = real_path(project_path);
  if (!project) return fail_without_code("failed to resolve project path: " + project.error().text());
  auto absolute = TRY(absolute_of(without_trailing_separator(destination_folder)));
  std::vector<fs::path> missing;
  fs::path existing = absolute;
  // Climbs to the nearest ancestor that exists, keeping the names passed on the way. For "/d/x/y"
  // with only "/d" present, missing becomes {y, x}, and the reversed loop below rebuilds "/d/x/y"
  // on the resolved "/d".
  for (;;) {
    struct stat status {};
    if (::stat(existing.c_str(), &status) == 0) break;
    // A "." or ".." among the missing parts is refused, since these names are appended after links
    // were resolved and would move the path instead of naming a folder.
    if (!plain_name(existing.filename()) || !has_parent(existing))
      return fail(codes::invalid_backup_destination, "invalid backup destination");
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto resolved = real_path(existing);
  if (!resolved) return fail_without_code("failed to resolve backup destination: " + resolved.error().text());
  fs::path folder = *resolved;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) folder /= *name;
  if (lies_inside(folder, *project))
    return fail(codes::invalid_backup_destination, "backup destination must be outside the project folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_without_code("failed to create backup destination: " + ec.message());
  auto final_path = real_path(folder);
  if (!final_path) return fail_without_code("failed to resolve backup destination: " + final_path.error().text());
  if (lies_inside(*final_path, *project))
    return fail(codes::invalid_backup_destination, "backup destination resolves inside the project folder");
  return ResolvedDestination{*project, *final_path};
}

// The version is read before the full parse, so its error comes ahead of one about a layout this
// code cannot parse. Only versions 1 to 4 that carry the expected backup ID go on to the layout
// check.
ErrorOr<Manifest> check_key_file_backup_id(std::span<const std::uint8_t> sealed_manifest, const BackupKey& key,
                                           const std::string& backup_id) {
  auto plaintext = TRY(open_sealed(sealed_manifest, key));
  auto text = as_text(plaintext);
  TRY(read_manifest_version(text));
  auto manifest = TRY(parse_backup_manifest(text));
  if (manifest.backup_id != backup_id || manifest.version < 1 || manifest.version > 4)
    return fail(codes::backup_id_mismatch, "key file does not match this backup");
  TRY(check_manifest_layout(manifest));
  return manifest;
}

// An error means the manifest does not belong to this key and backup ID; an empty optional means
// it does, but names no repository, so its history cannot be compared.
ErrorOr<std::optional<BackupIdentity>> check_backup_key_matches(std::span<const std::uint8_t> sealed_manifest,
                                                                const BackupKey& key, const std::string& backup_id) {
  auto manifest = TRY(check_key_file_backup_id(sealed_manifest, key, backup_id));
  if (!manifest.repository_id) return std::optional<BackupIdentity>{};
  return std::optional<BackupIdentity>(BackupIdentity{*manifest.repository_id, manifest.head});
}

ExistingBackup inspect_existing_backup(const fs::path& path, const std::string& backup_id, const BackupKey& key) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    // A folder is reported as missing here because run_backup_steps refuses one later with an
    // error of its own.
    if (S_ISDIR(status.st_mode)) return ExistingMissing{};
  } else if (errno == ENOENT) {
    return ExistingMissing{};
  }
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return ExistingNotThisBackup{};
  TarReader reader(file.get());
  std::optional<Bytes> manifest;
  bool matches = false;
  // One read may deliver less than asked, so it repeats until the entry is full. An archive that
  // ends early, say after 600 of 1000 bytes, gives nullopt instead of a half-filled buffer.
  auto read_whole = [&](std::uint64_t size) -> std::optional<Bytes> {
    Bytes data(size);
    std::size_t filled = 0;
    while (filled < data.size()) {
      auto got = reader.read_data(data.data() + filled, data.size() - filled);
      if (!got || *got == 0) return std::nullopt;
      filled += *got;
    }
    return data;
  };
  for (;;) {
    auto entry = reader.next();
    if (!entry) return ExistingNotThisBackup{};
    if (!*entry) break;
    // The size comes from the archive itself, and the limit bounds what is allocated on its word.
    // A larger entry is passed over, which leaves the manifest unset and the file not recognised.
    if ((*entry)->name == "manifest.enc" && (*entry)->size <= 268435456) {
      manifest = read_whole((*entry)->size);
      if (!manifest) return ExistingNotThisBackup{};
    } else if ((*entry)->name == "backup-id" && (*entry)->size == backup_id.size()) {
      auto id = read_whole((*entry)->size);
      if (!id) return ExistingNotThisBackup{};
      matches = as_text(*id) == backup_id;
    }
  }
  if (!manifest) return ExistingNotThisBackup{};
  auto identity = check_backup_key_matches(*manifest, key, backup_id);
  if (!identity) {
    // A version that is too new stops the check before the manifest's own backup ID is compared.
    // The separate backup-id entry has to show that the file belongs to this backup.
    if (has_code(identity.error(), codes::newer_backup_version))
      return matches ? ExistingBackup{ExistingNewerVersion{}} : ExistingBackup{ExistingNotThisBackup{}};
    return ExistingNotThisBackup{};
  }
  if (!*identity || !matches) return ExistingNotThisBackup{};
  return **identity;
}

// Decides whether the archive may be replaced. A missing one always may; otherwise both sides need
// a repository identity and the lookup must accept the pair, and whatever is left over ends in the
// conflict error.
ErrorOr<void> check_backup_matches_history(const ExistingBackup& existing, const std::optional<BackupIdentity>& identity,
                                           ZarnClient& client, const std::string& project_path) {
  static const Error conflict{codes::backup_conflict_local, "the existing file is not a backup of this project's history"};
  if (std::holds_alternative<ExistingMissing>(existing)) return {};
  if (std::holds_alternative<ExistingNewerVersion>(existing))
    return fail(codes::newer_backup_version, "the existing backup was written by a newer version of Corvane");
  if (const auto* found = std::get_if<BackupIdentity>(&existing); found && identity) {
    auto folder = find_open_project_path(client, project_path).value_or(project_path);
    if (TRY(lookup_backup_savepoint(client, folder, RepositoryIdentity{found->repository_id, found->head},
                                    RepositoryIdentity{identity->repository_id, identity->head})))
      return {};
  }
  return fail(conflict);
}

// Stays in the archive's folder so that the final rename does not cross file systems. Only the
// last extension is replaced: "/d/a.b.tar" gives "/d/a.b.corvane.tmp".
fs::path archive_temp_path(const fs::path& archive) {
  auto temp = archive;
  temp.replace_extension(".corvane.tmp");
  return temp;
}

// O_EXCL makes sure the file is new, and the lock held on it marks it as in use for other runs.
// The first attempt may clear away a stale leftover, the second then creates the file; a name
// still taken after that is an error.
ErrorOr<ArchiveTempFile> ArchiveTempFile::create(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Open for reading too: the writer reads every entry back behind it.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      // Another run may have taken the new file for a leftover in the moment
      // before it was locked; then it is not ours any more.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !same_file(fd.get(), path)) return fail_without_code(base::errno_text(EEXIST));
      return ArchiveTempFile(path, std::move(fd));
    }
    // Saved at once, because the open and flock calls below overwrite errno.
    int created_error = errno;
    if (created_error != EEXIST || attempt == 1) return fail_without_code(base::errno_text(created_error));
    // A leftover of a run that is gone holds no lock.
    base::UniqueFd leftover(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!leftover.valid()) {
      // The other file vanished between the two opens, so the name is free to try again.
      if (errno == ENOENT) continue;
      return fail_without_code(base::errno_text(created_error));
    }
    // Getting the lock shows that no run holds this file, and same_file shows that the name still
    // means it. Without the second test the unlink could remove a file another run has just
    // created.
    bool stale = ::flock(leftover.get(), LOCK_EX | LOCK_NB) == 0 && same_file(leftover.get(), path);
    if (stale) ::unlink(path.c_str());
    leftover.reset();
    if (!stale) return fail_without_code(base::errno_text(created_error));
  }
  return fail_without_code(base::errno_text(EEXIST));
}

ArchiveTempFile::~ArchiveTempFile() {
  // Checked and unlinked while the file is still held and locked: by now the name may be another run's new file.
  if (fd_.valid() && !keep_ && same_file(fd_.get(), path_)) ::unlink(path_.c_str());
}

// The backup ID goes in first, readable without the key. The manifest comes last because its
// content is known only once the snapshot has written its chunks.
ErrorOr<ArchiveContents> write_archive_contents(int fd, const fs::path& project, const std::string& backup_id,
                                                const BackupKey& key, const std::optional<RepositoryPair>& repository,
                                                const SnapshotProgress& progress) {
  ArchiveContents out;
  {
    ArchiveWriter writer(fd);
    auto wrote_id = writer.append_entry("backup-id", as_bytes(backup_id));
    if (!wrote_id) return fail_without_code("failed to write backup ID: " + wrote_id.error().text());
    ArchiveSink sink(key, writer, &local_run_cancel_requested());
    auto snapshot =
        TRY(write_encrypted_backup(project, sink, backup_id, key, nullptr, nullptr, nullptr, progress, /*keep_stamps=*/false));
    auto manifest = build_manifest(std::move(snapshot.content), backup_id);
    auto sealed = TRY(serialize_backup_manifest(manifest, repository, key));
    TRY(writer.append_entry("manifest.enc", sealed));
    TRY(writer.finish());
    // Taken after finish(), so that the record covers the complete archive that
    // flush_and_verify_archive compares against.
    out.record = writer.record();
    out.stored = snapshot.stored;
    out.reused = snapshot.reused;
  }
  return out;
}

// Flushes and reads back as two work items, so neither has to wait for the other. `flushed` is
// called once fsync has succeeded, possibly on another thread and before the check is done, so it
// must not assume a verified archive.
ErrorOr<void> flush_and_verify_archive(int fd, const fs::path& path, const WrittenRecord& record,
                                       const std::function<void()>& flushed) {
  enum class Step { flush, check };
  std::array<Step, 2> steps{Step::flush, Step::check};
  auto ran = base::run_workers(
      std::span<Step>(steps), steps.size(),
      [&](Step step, std::size_t) -> ErrorOr<void> {
        if (step == Step::check) return verify_written_archive(path, record);
        TRY(full_flush(fd));
        if (flushed) flushed();
        return {};
      },
      base::never_cancelled,
      base::WorkerOptions{.first = base::FirstFailure::in_item_order, .calling_thread_works = true});
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  return {};
}

namespace {

bool cancel_requested() { return local_run_cancel_requested().load(std::memory_order_acquire); }

ErrorOr<void> unless_cancelled() {
  if (cancel_requested()) return fail(codes::backup_cancelled, local_backup_cancelled);
  return {};
}

ErrorOr<EncryptedBackupReport> run_backup_steps(App& app, ZarnClient& client, Keychain& keychain,
                                                const LocalBackupRequest& request) {
  // The key first: a wrong passphrase is told at once, not after a first
  // save point of a large folder.
  auto unlocked = TRY(read_backup_key_file(keychain, app.paths().data_dir, request.passphrase));
  // Cancelling may have come while the passphrase was being handled; stop before a save point is
  // made.
  TRY(unless_cancelled());
  TRY(make_pre_backup_savepoint(app, client, request.project_path, request.recording_locale));
  const std::string backup_id = unlocked.file.backup_id;
  const BackupKey& key = unlocked.key;

  fs::path destination = without_trailing_separator(request.destination);
  if (!has_parent(destination)) return fail(codes::invalid_backup_destination, "invalid archive destination");
  // A bad destination is refused before the project is opened and locked. The check is repeated
  // below with the path of the project actually opened.
  TRY(check_backup_destination(request.project_path, destination.parent_path()));

  auto project = TRY(lookup_open_project(client, request.project_path));
  // Taken before the status scan, so that the state found free of unsaved changes is the one that
  // gets backed up. The optional lets the lock go before this function ends.
  std::optional<ProjectLock> lock(TRY(lock_project(project.handle)));
  TRY(unless_cancelled());

  auto patterns = effective_excluded_patterns(client.settings_path(), project.path);
  auto changes = filter_excluded_changes(TRY(scan_status(client, project)), patterns);
  if (!changes.empty())
    return fail(codes::unsaved_changes, fmt::format("{} unsaved change(s) must be saved before backup", changes.size()));

  std::optional<BackupIdentity> identity;
  // A repository ID that cannot be read does not stop the run: the manifest is then written
  // without one, and only a destination with no existing file is accepted.
  if (auto read = read_repository_id(client, project.path)) identity = BackupIdentity{read->id, read->head};

  auto existing = inspect_existing_backup(destination, backup_id, key);
  TRY(check_backup_matches_history(existing, identity, client, request.project_path));

  auto absolute = TRY(absolute_of(destination));
  if (!has_parent(absolute)) return fail(codes::invalid_backup_destination, "invalid archive path");
  auto resolved = TRY(check_backup_destination(project.path, absolute.parent_path()));
  if (!plain_name(absolute.filename())) return fail(codes::invalid_backup_destination, "invalid archive name");
  auto archive = resolved.destination / absolute.filename();

  if (!is_folder(resolved.project / ".zarn")) return fail(codes::repo_not_found, "no .zarn directory in this project");
  if (is_folder(archive)) return fail(codes::backup_destination_exists, "the archive path is an existing folder");
  TRY(ensure_free_space(resolved.destination, folder_size(resolved.project)));

  const fs::path temp_path = archive_temp_path(archive);
  // Noted before the file is created, so a run that dies in between leaves a note without a file
  // rather than a file without a note.
  auto note = TempItemNote::write(app.paths().data_dir, temp_path.parent_path(), temp_path.filename().string());
  auto temp = TRY(ArchiveTempFile::create(temp_path));
  std::optional<RepositoryPair> repository;
  if (identity) repository = RepositoryPair{identity->repository_id, identity->head};
  auto written = TRY(write_archive_contents(temp.fd(), resolved.project, backup_id, key, repository, request.progress));
  TRY(unless_cancelled());
  // The project is no longer read once the archive is written, so it is released after the flush
  // instead of staying locked through the whole check. The lock goes before the handle it was
  // taken on.
  TRY(flush_and_verify_archive(temp.fd(), temp.path(), written.record, [&] {
    lock.reset();
    project.handle.reset();
  }));
  // Replaces an older archive in one step. If it fails, the destructor of temp removes the new
  // file and the older archive remains.
  if (::rename(temp.path().c_str(), archive.c_str()) != 0)
    return fail_without_code("failed to finalize archive: " + base::errno_text());
  temp.keep();
  return EncryptedBackupReport{backup_id, written.stored, written.reused, 0};
}

}  // namespace

ErrorOr<EncryptedBackupReport> run_local_encrypted_backup(App& app, ZarnClient& client, Keychain& keychain,
                                                          const LocalBackupRequest& request) {
  // Counted until its history entry is written: quitting waits for that.
  LocalRunScope running(LocalRunKind::backup);
  auto started_ms = now_ms();
  // The steady clock measures the duration, which a change of the system time must not distort;
  // the wall-clock time above only dates the entry.
  auto started = std::chrono::steady_clock::now();
  auto result = run_backup_steps(app, client, keychain, request);
  // A run that quitting cut short in its save point or its key's prompt is
  // as cancelled as one cut between chunks.
  if (!result && cancel_requested()) result = fail(codes::backup_cancelled, local_backup_cancelled);
  ErrorOr<BackupCounts> outcome = result ? ErrorOr<BackupCounts>(BackupCounts{result->encrypted_chunks, result->reused_chunks})
                                         : ErrorOr<BackupCounts>(std::unexpected(result.error()));
  // Failed and cancelled runs get an entry as well, with the error in place of the chunk counts.
  auto entry = new_history_entry(request.project_path, "local_archive", "manual", request.destination, started_ms,
                                 std::chrono::steady_clock::now() - started, outcome);
  append_backup_history(app.paths().data_dir, std::move(entry));
  return result;
}

// An early answer that writes no archive. It passes when the key cannot be read or nothing is
// found at the destination, since run_backup_steps makes the full checks anyway.
ErrorOr<void> check_local_backup_destination(App& app, ZarnClient& client, Keychain& keychain,
                                             const std::string& project_path, const std::string& destination) {
  auto unlocked = read_backup_key_file(keychain, app.paths().data_dir, "");
  if (!unlocked) return {};
  struct stat status {};
  if (::stat(destination.c_str(), &status) != 0) return {};
  std::optional<BackupIdentity> identity;
  if (auto read = project_repository_id(client, project_path)) identity = BackupIdentity{read->id, read->head};
  auto existing = inspect_existing_backup(destination, unlocked->file.backup_id, unlocked->key);
  return check_backup_matches_history(existing, identity, client, project_path);
}

// The first eight characters in lower case: "ABCDEF0123" gives "abcdef01", and a shorter ID is
// used whole.
std::optional<std::string> local_backup_name_id(ZarnClient& client, const std::string& project_path) {
  auto read = project_repository_id(client, project_path);
  if (!read) return std::nullopt;
  auto id = read->id.substr(0, 8);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace corvane::encrypted_backup
