/*
 * Records on disk which temporary entries a process may leave behind, and lets a later run remove
 * them. TempItemNote::write stores a JSON note in a file named after the process id, and the
 * object's destructor deletes it. remove_noted_leftovers walks the notes, passes over those of its
 * own and of living processes, and removes the entries that the others name. An operation has to
 * write its note before it makes the items, or a crash in between leaves them unrecorded.
 */
#include "core/temp_item_notes.hpp"

#include "base/file_stream.hpp"
#include "base/unique_fd.hpp"
#include "core/log.hpp"
#include "core/page_text.hpp"
#include "core/project_identity.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace corvane {
namespace fs = std::filesystem;

namespace {

fs::path notes_folder(const fs::path& data_dir) { return data_dir / "temp-items"; }

// A regular file is taken only when nobody holds a lock on it: a live run
// locks the file it writes (the archive's temporary file does).
bool remove_unlocked_entry(const fs::path& path) {
  struct stat info {};
  // lstat looks at a symbolic link itself, not at what it points to, so a link is never opened and
  // locked as a regular file.
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return remove_path(path);
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the check above.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  // Unlinked while our lock keeps any other run from taking the file in between.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0;
}

std::size_t remove_named_entries(const fs::path& note_file) {
  base::InputFile in(note_file);
  std::stringstream text;
  text << in.rdbuf();
  auto note = parse_temp_item_note(text.str());
  if (!note) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // If the folder is gone, the error code form gives an empty range and the count stays 0. Only
  // direct entries are matched by name.
  for (const auto& entry : fs::directory_iterator(note->folder, ec))
    if (entry.path().filename().string().starts_with(note->prefix) && remove_unlocked_entry(entry.path())) ++removed;
  return removed;
}

}  // namespace

std::string temp_item_note_text(const TempItemNoteRecord& note) {
  // dump throws on invalid UTF-8, so both strings are converted to page text first;
  // parse_temp_item_note converts them back.
  return nlohmann::json{{"folder", to_page_text(note.folder.string())}, {"prefix", to_page_text(note.prefix)}}.dump();
}

std::optional<TempItemNoteRecord> parse_temp_item_note(std::string_view text) {
  auto note = json::read_record(text, [](const json::Value& root) -> ErrorOr<TempItemNoteRecord> {
    std::string folder;
    std::string prefix;
    TRY(root.fields("struct TempItemNote", {
                                               json::field("folder", true, folder, json::read_string),
                                               json::field("prefix", true, prefix, json::read_string),
                                           }));
    return TempItemNoteRecord{from_page_text(folder), from_page_text(prefix)};
  });
  // An empty prefix would name every entry of the folder.
  if (!note || note->prefix.empty()) return std::nullopt;
  return *note;
}

TempItemNote TempItemNote::write(const fs::path& data_dir, const fs::path& folder, std::string_view name_prefix) {
  std::uint64_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  // The process id comes before the first "-" because remove_noted_leftovers reads it from there:
  // "4321-00000000000000ff.json" belongs to process 4321.
  const fs::path file = notes_folder(data_dir) / fmt::format("{}-{:016x}.json", ::getpid(), random);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  base::OutputFile out(file);
  out << temp_item_note_text({folder, std::string(name_prefix)});
  // Closed before the check, since buffered bytes may reach the disk only now and a full disk
  // would show up no earlier.
  out.close();
  if (!out) {
    log::warn("corvane", "cannot note the temporary items {} in {}", name_prefix, folder.string());
    fs::remove(file, ec);
    return TempItemNote({});
  }
  return TempItemNote(file);
}

TempItemNote::~TempItemNote() {
  // Empty after a failed write or after a move, so only the object that still holds the path
  // deletes the note.
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

std::size_t remove_noted_leftovers(const fs::path& data_dir, const TempCleanupContext& context) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(notes_folder(data_dir), ec)) {
    const std::string name = entry.path().filename().string();
    auto pid = owner_pid_in_name(std::string_view(name).substr(0, name.find('-')));
    // If the system has given the old process id to a new process, the note stays for a later run.
    if (!pid || *pid == context.own_pid || context.process_exists(*pid)) continue;
    // The entries go before their note: a run that is stopped between the two leaves the note, and
    // the next clean-up can repeat the work.
    removed += remove_named_entries(entry.path());
    std::error_code gone;
    fs::remove(entry.path(), gone);
  }
  return removed;
}

}  // namespace corvane
