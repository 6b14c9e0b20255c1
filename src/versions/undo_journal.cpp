/*
 * Keeps what is needed to undo a project's latest file operation: copies of the files it replaces
 * and a JSON journal of its steps, in one folder per project under the data directory.
 * begin_undo_journal must run while the targets still hold their old content, since it copies them
 * and writes the journal to disk before returning. Afterwards read_journal supplies the record and
 * undo_journal_apply puts the files back, or roll_back_journal does so for an operation that
 * stopped partway. The folder on disk is the only state these calls share, and a successful undo
 * deletes it.
 */
#include "versions/undo_journal.hpp"

#include "base/errno_text.hpp"
#include "base/file_stream.hpp"
#include "base/hex.hpp"
#include "base/sha256_hex.hpp"
#include "base/unique_fd.hpp"
#include "core/page_text.hpp"
#include "core/path_safety.hpp"
#include "core/project_writes.hpp"
#include "core/strict_json.hpp"
#include "core/temp_folders.hpp"
#include "zarn_client/free_space.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// fsync of a file or folder; a folder must be opened read-only.
ErrorOr<void> flush_path(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_without_code(base::errno_text());
  if (::fsync(fd.get()) != 0) return fail_without_code(base::errno_text());
  return {};
}

// Returns success only once the bytes are flushed and the descriptor has closed without an error.
// A write may take fewer bytes than asked, so the loop continues from done, and an interrupted
// write is simply repeated.
ErrorOr<void> write_flushed(const fs::path& file, std::string_view bytes) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail_without_code(base::errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_without_code(base::errno_text());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_without_code(base::errno_text());
  if (!base::close_checked(std::move(fd))) return fail_without_code(base::errno_text());
  return {};
}

// Does not follow symbolic links: a link counts as no regular file, just like a missing path, a
// folder or a path whose status cannot be read.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A path that is not UTF-8 is kept in the page's escaped form, which reads
// back as the same bytes.
ErrorOr<undo::Step> read_step(const json::Value& value) {
  // A step without backup had no file before the operation, and one without written_sha left no
  // file behind. undo_journal_apply relies on both meanings.
  undo::Step step;
  std::string path;
  TRY(value.fields("struct Step", {
                                      json::field("path", true, path, json::read_string),
                                      json::field("backup", false, step.backup, json::read_optional_string),
                                      json::field("written_sha", false, step.written_sha, json::read_optional_string),
                                  }));
  step.path = from_page_text(path);
  return step;
}

ErrorOr<std::vector<undo::Step>> read_steps(const json::Value& value) { return value.list(read_step); }

}  // namespace

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Trailing slashes are dropped first, so the same project given with or without one finds the same
// folder.
std::string undo_folder_key(std::string_view project_path) {
  while (project_path.ends_with('/')) project_path.remove_suffix(1);
  // The first 8 bytes of the digest: a folder name that stays short.
  return base::sha256_hex(project_path).substr(0, 16);
}

fs::path undo_folder_for_project(const fs::path& data_dir, std::string_view project_path) {
  return data_dir / "undo" / undo_folder_key(project_path);
}

// Reads in 64 KiB blocks, so memory use does not grow with the file. The last read usually comes
// up short and ends the loop, but its bytes still count through gcount: 100,000 bytes are hashed
// as 65,536 and then 34,464.
ErrorOr<std::string> hash_file(const fs::path& file) {
  base::InputFile in(file);
  if (!in) return fail_without_code(base::errno_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return fail_without_code(base::errno_text());
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return base::hex_encode(std::span(digest, length));
}

// The two amounts are needed in different places: temp_bytes in the project's own temporary folder
// and copy_bytes in the undo folder, which may lie on another file system.
ErrorOr<void> ensure_space_for_undo_copy(const fs::path& project_root, const fs::path& data_dir,
                                         std::string_view project_path, std::uint64_t temp_bytes,
                                         std::uint64_t copy_bytes) {
  return ensure_free_space_for_targets({project_root / ".corvane" / "tmp", temp_bytes},
                                       {undo_folder_for_project(data_dir, project_path) / "backup", copy_bytes});
}

// Deleting the old folder gives up the previous operation's undo, so a project has one operation
// to undo at a time. Call it only when a new operation is about to be recorded.
ErrorOr<fs::path> prepare_undo_folder(const fs::path& data_dir, std::string_view project_path) {
  const fs::path folder = undo_folder_for_project(data_dir, project_path);
  std::error_code ec;
  fs::remove_all(folder, ec);
  const fs::path backup = folder / "backup";
  fs::create_directories(backup, ec);
  if (ec) return fail(codes::journal_failed, fmt::format("cannot prepare the undo folder: {}", ec.message()));
  return backup;
}

// Flushes the copy's content only; its name in the backup folder reaches the disk when
// write_journal flushes that folder.
ErrorOr<void> keep_file_copy(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail_without_code(ec.message());
  return flush_path(copy);
}

std::string encode_journal(const undo::Journal& journal) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& step : journal.steps) {
    nlohmann::ordered_json item;
    // JSON holds only Unicode: a name that is not UTF-8 is kept in the
    // page's escaped form, which reads back as the same bytes.
    item["path"] = to_page_text(step.path);
    item["backup"] = step.backup ? nlohmann::ordered_json(*step.backup) : nlohmann::ordered_json(nullptr);
    item["written_sha"] = step.written_sha ? nlohmann::ordered_json(*step.written_sha) : nlohmann::ordered_json(nullptr);
    steps.push_back(std::move(item));
  }
  nlohmann::ordered_json record;
  record["kind"] = journal.kind;
  record["created_at"] = journal.created_at;
  record["steps"] = std::move(steps);
  record["source_hash"] = journal.source_hash;
  return record.dump();
}

ErrorOr<undo::Journal> parse_journal(std::string_view text) {
  // Journals of earlier versions may carry a "finished" flag; it is skipped
  // like every unknown key: every journal is undone alike, whether its run
  // changed all of its files or not.
  return json::read_record(text, [](const json::Value& root) -> ErrorOr<undo::Journal> {
    undo::Journal journal;
    // All four keys are required, so a record lacking one is refused as a whole, and read_journal
    // then discards it.
    TRY(root.fields("struct Journal", {
                                          json::field("kind", true, journal.kind, json::read_string),
                                          json::field("created_at", true, journal.created_at, json::read_u64),
                                          json::field("steps", true, journal.steps, read_steps),
                                          json::field("source_hash", true, journal.source_hash, json::read_string),
                                      }));
    return journal;
  });
}

// The order makes the journal survive a crash: the copies' folder is flushed, the record is
// written and flushed under a temporary name, the rename puts it in place, and the folder is
// flushed so that the rename itself lasts. Renaming within one folder means a reader finds either
// the old journal or the complete new one.
ErrorOr<void> write_journal(const fs::path& data_dir, std::string_view project_path, const undo::Journal& journal) {
  const fs::path folder = undo_folder_for_project(data_dir, project_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(codes::journal_failed, ec.message());
  // The kept copies must be on the disk before the journal that names them.
  if (fs::is_directory(folder / "backup", ec)) {
    if (auto flushed = flush_path(folder / "backup"); !flushed)
      return fail(codes::journal_failed, fmt::format("cannot record the undo information: {}", flushed.error()));
  }
  const fs::path temporary = folder / "journal.json.partial";
  // The steps run in a lambda so that a failure in any of them reaches the same clean-up and the
  // same error code below.
  auto record = [&]() -> ErrorOr<void> {
    TRY(write_flushed(temporary, encode_journal(journal)));
    fs::rename(temporary, folder / "journal.json", ec);
    if (ec) return fail_without_code(ec.message());
    return flush_path(folder);
  }();
  if (!record) {
    fs::remove(temporary, ec);
    return fail(codes::journal_failed, fmt::format("cannot record the undo information: {}", record.error()));
  }
  return {};
}

bool journal_expired(const undo::Journal& journal, std::uint64_t now) {
  // If the clock was set back, now can be smaller than created_at; the age is then 0, where a
  // plain unsigned subtraction would wrap and expire the journal at once. An age exactly equal to
  // the maximum is still accepted.
  std::uint64_t age = now > journal.created_at ? now - journal.created_at : 0;
  return age > undo_journal_max_age;
}

namespace {

// A missing journal and a failed read both give none, and read_journal then leaves the folder
// alone.
std::optional<std::string> journal_text(const fs::path& folder) {
  base::InputFile in(folder / "journal.json");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<undo::Journal> read_journal(const fs::path& data_dir, std::string_view project_path,
                                          std::uint64_t now) {
  // Usually no project has a journal: the folder's name is a hash, whose
  // first use starts the whole crypto library, and a restored folder's first
  // reads ask for its journal while the window is still being drawn.
  std::error_code ec;
  // A missing undo folder yields the end iterator through ec, so it counts as empty here.
  if (fs::directory_iterator(data_dir / "undo", ec) == fs::directory_iterator()) return std::nullopt;
  const fs::path folder = undo_folder_for_project(data_dir, project_path);
  auto text = journal_text(folder);
  if (!text) return std::nullopt;
  auto journal = parse_journal(*text);
  // Reading has a side effect: a journal that does not parse or is too old is deleted together
  // with its kept copies.
  if (!journal || journal_expired(*journal, now)) {
    fs::remove_all(folder, ec);
    return std::nullopt;
  }
  return std::move(*journal);
}

ErrorOr<std::vector<std::string>> undo_journal_apply(const fs::path& data_dir, const fs::path& project_root,
                                                     std::string_view project_path,
                                                     const std::vector<undo::Step>& steps) {
  // The first loop only checks, so a conflict or a lost copy in any step is reported before a
  // single project file changes. The second part then restores. targets and carried_out get one
  // entry per step, which keeps them aligned with steps by index.
  const fs::path folder = undo_folder_for_project(data_dir, project_path);
  const fs::path backup = folder / "backup";
  // A step whose file is still as it stood before the operation was never
  // carried out (the operation was stopped before it): there is nothing to
  // put back, and the steps that were carried out are still undone.
  std::vector<fs::path> targets;
  std::vector<bool> carried_out;
  for (const auto& step : steps) {
    fs::path target = TRY(resolve_in_project(project_root, step.path));
    const auto conflict = fmt::format("the file was changed after the operation: {}", step.path);
    if (step.backup && !regular_file_at(backup / *step.backup))
      return fail(codes::undo_unavailable, fmt::format("the saved copy of the previous file is gone: {}", step.path));
    // Stays empty when no regular file stands at the target, which is how a deleted or not yet
    // created file compares below.
    std::optional<std::string> now;
    if (regular_file_at(target)) {
      auto sha = hash_file(target);
      if (!sha) return fail(codes::undo_failed, sha.error().text());
      now = std::move(*sha);
    }
    // Two empty values are equal, so a deletion counts as carried out when the file is absent. For
    // a replaced file, the written hash means restore, the kept copy's hash means skip, and any
    // other content is a conflict.
    if (now == step.written_sha) {
      carried_out.push_back(true);
      targets.push_back(std::move(target));
      continue;
    }
    // Only a file that is not what the operation wrote is compared with the
    // kept copy, so a finished operation's undo reads each copy once.
    std::optional<std::string> before;
    if (step.backup) {
      auto sha = hash_file(backup / *step.backup);
      if (!sha) return fail(codes::undo_failed, sha.error().text());
      before = std::move(*sha);
    }
    if (now != before) return fail(codes::undo_conflict, conflict);
    carried_out.push_back(false);
    targets.push_back(std::move(target));
  }
  auto put_back = [&](const undo::Step& step, const fs::path& target) -> ErrorOr<void> {
    std::error_code ec;
    // The operation created this file, so undoing it means removing it.
    if (!step.backup) {
      if (!regular_file_at(target)) return {};
      if (auto error = remove_project_file(project_root, step.path, true)) return fail(codes::undo_failed, error.message());
      return {};
    }
    // The kept copy is first duplicated inside the project, and the target is replaced only after
    // that succeeded, so a failed copy leaves the project file as it was. The backup itself stays
    // in place for a retry.
    fs::path temporary = TRY(project_temp_folder(project_root));
    fs::copy_file(backup / *step.backup, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove(temporary, ec);
      return fail(codes::undo_failed, ec.message());
    }
    return replace_project_file(project_root, step.path, temporary);
  };
  // Last step first: a file that replaced a folder goes before the folder's
  // files come back, and the other way round.
  std::vector<std::string> paths;
  // The index is unsigned, so it is tested before being decremented: three steps run as 2, 1, 0.
  // Skipped steps are listed in paths as well.
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (carried_out[i]) TRY(put_back(steps[i], targets[i]));
    paths.push_back(steps[i].path);
  }
  std::reverse(paths.begin(), paths.end());
  std::error_code ec;
  // Reached only when every step succeeded. After an error the folder stays, and a retry finds the
  // files already restored equal to their kept copies, skips them and goes on with the rest.
  fs::remove_all(folder, ec);
  return paths;
}

// Errors are ignored, so the call is harmless when there is no folder.
void clear_undo_folder(const fs::path& data_dir, std::string_view project_path) {
  std::error_code ec;
  fs::remove_all(undo_folder_for_project(data_dir, project_path), ec);
}

ErrorOr<undo::Journal> begin_undo_journal(const fs::path& data_dir, std::string_view project_path,
                                          std::string_view kind, std::string_view source_hash,
                                          const std::vector<PlannedChange>& changes) {
  fs::path backup = TRY(prepare_undo_folder(data_dir, project_path));
  undo::Journal journal{std::string(kind), unix_time_now(), {}, std::string(source_hash)};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedChange& change = changes[i];
    std::optional<std::string> kept;
    if (change.existing) {
      // The copy is named after the change's index, so names cannot collide: with changes 0 and 2
      // replacing files and 1 creating one, the folder holds b0 and b2.
      kept = fmt::format("b{}", i);
      if (auto copied = keep_file_copy(change.target, backup / *kept); !copied) {
        // An undo missing one of its copies could not be completed, so the copies made so far are
        // dropped too.
        clear_undo_folder(data_dir, project_path);
        return fail(codes::journal_failed, fmt::format("cannot keep a copy of the current file: {}", copied.error()));
      }
    }
    journal.steps.push_back({change.path, kept, change.written_sha});
  }
  TRY(write_journal(data_dir, project_path, journal));
  return journal;
}

ErrorOr<void> roll_back_journal(const fs::path& data_dir, const fs::path& project_root, std::string_view project_path,
                                const undo::Journal& journal, std::size_t done) {
  undo::Journal partial = journal;
  // done counts the steps carried out from the start and must not exceed the number of steps,
  // because resize would then add blank ones. With five steps and done = 2, only steps 1 and 0 are
  // undone, in that order.
  partial.steps.resize(done);
  auto rolled_back = partial.steps.empty()
                         ? ErrorOr<std::vector<std::string>>{}
                         : undo_journal_apply(data_dir, project_root, project_path, partial.steps);
  if (rolled_back) {
    clear_undo_folder(data_dir, project_path);
    return {};
  }
  (void)write_journal(data_dir, project_path, partial);
  // The journal was just rewritten with only the steps that were done, so a later undo can try
  // them again. The caller gets the rollback's error even if that rewrite failed.
  return fail(std::move(rolled_back).error());
}

// Only the paths of the steps are passed on; backup names and hashes stay in the journal.
nlohmann::json recent_operation_json(const undo::Journal& journal) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& step : journal.steps) paths.push_back(step.path);
  return {{"kind", journal.kind}, {"created_at", journal.created_at}, {"source_hash", journal.source_hash},
          {"paths", std::move(paths)}};
}

}  // namespace corvane
