/*
 * Answers which save points of a branch touched one file, and which touched a file whose path
 * contains a search text, a page at a time. Both queries hand walk_history a test; it reads the
 * branch history, gets each save point's delta, and passes the parsed changes to the test. The
 * history runs from newest to oldest, so the entry at index + 1 serves as a save point's parent.
 * Files added or deleted are also checked for a rename by comparing contents in a temporary
 * folder.
 */
#include "versions/file_history.hpp"

#include "base/file_stream.hpp"
#include "base/white_space.hpp"
#include "core/path_safety.hpp"
#include "core/temp_folders.hpp"
#include "core/text.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>
#include <functional>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// A request for 0 gives 1 and one for 500 gives 100. With a limit of 0, walk_history would end the
// page after a single save point, entry or not.
std::uint32_t page_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
  return std::clamp<std::uint32_t>(limit.value_or(fallback), 1, 100);
}

std::string backslashes_to_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Whether a file stands under this very name in the working folder or at the
// save point; an engine failure counts as no.
bool names_a_file(const ZarnClient& client, const std::string& root, const std::string& savepoint,
                  const std::string& name) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under this name is not taken for a
  // file here and the save point decides. An error also leaves a type other than regular.
  if (fs::symlink_status(fs::path(root) / name, ec).type() == fs::file_type::regular) return true;
  auto revision = RevisionId::parse(savepoint);
  if (!revision) return false;
  auto info = zarn_file_info(client, root, *revision, {name});
  if (!info) return false;
  auto found = info->find(name);
  return found != info->end() && found->second.is_file;
}

// The walk shared by both queries: `test` gives the entry of one save point
// (or none) from its index and parsed delta.
template <typename Entry>
ErrorOr<FileHistoryPage<Entry>> walk_history(
    ZarnClient& client, std::string_view project_path, const std::optional<std::string>& after, std::uint32_t limit,
    const std::function<ErrorOr<std::optional<Entry>>(const std::string& root, const std::vector<SavepointInfo>&,
                                                      std::size_t, const std::vector<DeltaChange>&)>& test) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto history = TRY(read_branch_history(client, project.path, *project.handle));
  std::size_t start = 0;
  if (after) {
    // `after` names the last save point already examined, so the walk resumes one past it. An
    // unknown hash is an error, since starting again from the newest would repeat entries.
    auto found = std::find_if(history.begin(), history.end(), [&](const SavepointInfo& s) { return s.hash == *after; });
    if (found == history.end()) return fail(codes::unknown, "the history position to continue from was not found");
    start = static_cast<std::size_t>(found - history.begin()) + 1;
  }
  FileHistoryPage<Entry> page;
  std::size_t uncached = 0;
  for (std::size_t i = start; i < history.size(); ++i) {
    bool cached;
    {
      // The lock covers only the lookup. The answer merely steers the count below; the delta
      // itself comes from read_savepoint_delta either way.
      std::lock_guard lock(project.handle->delta_cache_lock);
      cached = project.handle->savepoint_delta_cache.contains(history[i].hash);
    }
    if (!cached) {
      // Bounds the uncached deltas read in one call, so a page may come back short or even empty
      // and still have a next position. Continuing after history[i - 1] begins with this save
      // point. That index exists as long as uncached_deltas_per_call is above zero, because an
      // uncached save point was then passed earlier in this call.
      if (uncached == uncached_deltas_per_call) {
        page.next = history[i - 1].hash;
        return page;
      }
      ++uncached;
    }
    // A failure in any of these three steps ends the call with the error, and the entries gathered
    // so far are dropped.
    auto revision = TRY(RevisionId::parse(history[i].hash));
    auto delta = TRY(read_savepoint_delta(client, project.path, *project.handle, revision));
    auto entry = TRY(test(project.path, history, i, parse_delta_changes(*delta)));
    if (entry) page.entries.push_back(std::move(*entry));
    if (page.entries.size() >= limit) {
      // A page filled exactly at the oldest save point gets no next position, so the caller does
      // not ask for a page that would be empty.
      if (i + 1 < history.size()) page.next = history[i].hash;
      return page;
    }
  }
  return page;
}

}  // namespace

std::vector<DeltaChange> parse_delta_changes(std::string_view delta) {
  std::vector<DeltaChange> changes;
  for (std::string_view line : output_lines(delta)) {
    auto change = parse_change_line(line);
    if (!change) continue;
    // The trailing slash is the only mark of a folder, so it must be read before the slashes are
    // stripped: "src/old/" becomes "src/old" with is_folder set. A path of nothing but slashes is
    // dropped.
    bool is_folder = change->path.ends_with('/');
    while (change->path.ends_with('/')) change->path.pop_back();
    if (change->path.empty()) continue;
    changes.push_back({std::move(change->path), change->letter, is_folder});
  }
  return changes;
}

// Looks only at the last path segment: "v1.2/README" has no extension, "src/Main.CPP" gives "cpp"
// and "a.tar.gz" gives "gz". A leading dot starts a name, not an extension, so ".profile" gives
// none. Only ASCII letters are lowered.
std::string path_extension(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// A cheap filter ahead of the content comparison. A file renamed to another extension is therefore
// not recognised, while two files without an extension do match.
bool rename_candidate_matches(const DeltaChange& change, char wanted, std::string_view path) {
  return change.letter == wanted && !change.is_folder && change.path != path &&
         path_extension(change.path) == path_extension(path);
}

std::vector<std::string> rename_candidates(const std::vector<DeltaChange>& changes, char wanted,
                                           std::string_view path) {
  std::vector<std::string> out;
  // Each candidate may cost a content comparison, so a save point with too many changes offers
  // none, and its additions and deletions are shown without a rename.
  if (changes.size() > rename_check_change_limit) return out;
  for (const auto& change : changes)
    if (rename_candidate_matches(change, wanted, path)) out.push_back(change.path);
  return out;
}

ErrorOr<bool> files_equal(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto size_a = fs::file_size(a, ec);
  if (ec) return fail_without_code(ec.message());
  auto size_b = fs::file_size(b, ec);
  if (ec) return fail_without_code(ec.message());
  if (size_a != size_b) return false;
  base::InputFile in_a(a), in_b(b);
  if (!in_a || !in_b) return fail_without_code("cannot open a file to compare");
  std::vector<char> block_a(65536), block_b(65536);
  // The second file is asked for exactly as many bytes as the first gave, which keeps the blocks
  // aligned. The check of bad() comes before the one for zero bytes, so that a read error is not
  // taken for the end of the file. Two empty files are equal on the first pass.
  while (true) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    auto got = in_a.gcount();
    if (in_a.bad()) return fail_without_code("cannot read a file to compare");
    if (got == 0) return true;
    in_b.read(block_b.data(), got);
    if (in_b.gcount() != got) return in_b.bad() ? ErrorOr<bool>(fail_without_code("cannot read a file to compare")) : false;
    if (!std::equal(block_a.begin(), block_a.begin() + got, block_b.begin())) return false;
  }
}

ErrorOr<bool> files_equal_bounded(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto size = fs::file_size(a, ec);
  if (ec) return fail_without_code(ec.message());
  // A file over the bound counts as different without being opened. Checking one size is enough,
  // because files_equal rejects unequal sizes before it reads.
  if (size > compare_size_bound) return false;
  return files_equal(a, b);
}

// Each pair holds a save point's hash and a path. Any failure answers false, so a rename that
// cannot be confirmed is simply not reported.
bool same_content_at_revisions(const ZarnClient& client, const std::string& root,
                               const std::pair<std::string, std::string>& first,
                               const std::pair<std::string, std::string>& second) {
  auto rev_a = RevisionId::parse(first.first);
  auto rev_b = RevisionId::parse(second.first);
  if (!rev_a || !rev_b) return false;
  auto size_a = file_info_size(client, root, *rev_a, first.second);
  auto size_b = file_info_size(client, root, *rev_b, second.second);
  // The outer optional is empty when the query failed, the inner one when there is no size.
  // Comparing sizes first avoids writing out contents that cannot match.
  if (!size_a || !size_b || !*size_a || !*size_b || **size_a > compare_size_bound || **size_a != **size_b) return false;
  auto folder = create_temp_folder("cmp");
  if (!folder) return false;
  bool equal = false;
  if (zarn_file_write(client, root, *rev_a, first.second, *folder / "a") &&
      zarn_file_write(client, root, *rev_b, second.second, *folder / "b")) {
    auto same = files_equal_bounded(*folder / "a", *folder / "b");
    equal = same && *same;
  }
  // Runs whether or not the files were written and compared, and a failed removal does not change
  // the answer.
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return equal;
}

ErrorOr<FileHistoryPage<FileHistoryEntry>> file_history_page(ZarnClient& client, std::string_view project_path,
                                                             std::string_view path,
                                                             const std::optional<std::string>& after,
                                                             std::optional<std::uint32_t> limit) {
  // A backslash is part of a name on disk; a path written with backslashes for separators is
  // still found when no name holds them. The name as asked is followed from the start when a
  // file holds it in the working folder or at the newest save point, so that the file with the
  // slashes never lends it save points; otherwise from the first save point that names it.
  std::string exact(path);
  while (exact.ends_with('/')) exact.pop_back();
  // For "docs\a.txt", `exact` keeps the backslash and `wanted` starts as "docs/a.txt". The test
  // below captures `wanted` by reference, so once it switches to `exact` it stays so for the rest
  // of the call. Both forms are validated because either may be used.
  std::string wanted = backslashes_to_slashes(exact);
  TRY(validate_relative_path(exact));
  TRY(validate_relative_path(wanted));
  bool name_checked = exact == wanted;
  auto test = [&](const std::string& root, const std::vector<SavepointInfo>& history, std::size_t index,
                  const std::vector<DeltaChange>& changes) -> ErrorOr<std::optional<FileHistoryEntry>> {
    // Done on the first save point tested, because the root and the history are known only inside
    // the walk. history.front() is the newest save point even when a later page is read.
    if (!name_checked) {
      name_checked = true;
      if (names_a_file(client, root, history.front().hash, exact)) wanted = exact;
    }
    if (exact != wanted && std::any_of(changes.begin(), changes.end(), [&](const DeltaChange& change) {
          return !change.is_folder && change.path == exact;
        }))
      wanted = exact;
    char letter = 0;
    for (const auto& change : changes)
      if (!change.is_folder && change.path == wanted) {
        letter = change.letter;
        break;
      }
    if (!letter) {
      // A deleted folder stands for the files below it, so the file counts as deleted when it lies
      // inside. The added "/" keeps a deleted "src" from matching "src2/a.txt".
      for (const auto& change : changes)
        if (change.letter == 'D' && change.is_folder && wanted.starts_with(change.path + "/")) {
          letter = 'D';
          break;
        }
    }
    if (!letter) return std::optional<FileHistoryEntry>{};
    const SavepointInfo& savepoint = history[index];
    FileHistoryEntry entry{savepoint.hash, savepoint.message, savepoint.timestamp,
                           letter == 'A' ? "added" : letter == 'D' ? "deleted" : "modified", std::nullopt, std::nullopt};
    // The oldest save point has no parent to compare with. The deleted side of a rename is read at
    // the parent and the added side at this save point. If "a.txt" goes and "b.txt" comes with the
    // same content, the history of "b.txt" shows renamed_from "a.txt" and that of "a.txt" shows
    // renamed_to "b.txt". The first equal candidate wins.
    if (index + 1 < history.size() && letter != 'M') {
      const std::string& parent = history[index + 1].hash;
      for (const auto& candidate : rename_candidates(changes, letter == 'A' ? 'D' : 'A', wanted)) {
        bool same = letter == 'A' ? same_content_at_revisions(client, root, {parent, candidate}, {savepoint.hash, wanted})
                                  : same_content_at_revisions(client, root, {parent, wanted}, {savepoint.hash, candidate});
        if (!same) continue;
        (letter == 'A' ? entry.renamed_from : entry.renamed_to) = candidate;
        break;
      }
    }
    return std::optional<FileHistoryEntry>(std::move(entry));
  };
  return walk_history<FileHistoryEntry>(client, project_path, after, page_limit(limit, 20), test);
}

ErrorOr<FileHistoryPage<SavepointInfo>> search_file_history(ZarnClient& client, std::string_view project_path,
                                                            std::string_view query,
                                                            const std::optional<std::string>& after,
                                                            std::optional<std::uint32_t> limit) {
  // A backslash typed is a separator or part of a name: either finds the file.
  const std::string typed = to_lower(base::trim_white_space(query));
  const std::string needle = backslashes_to_slashes(typed);
  // An empty needle is found in every path, so a blank query answers an empty page before the
  // project is even looked up.
  if (needle.empty()) return FileHistoryPage<SavepointInfo>{};
  auto test = [&](const std::string&, const std::vector<SavepointInfo>& history, std::size_t index,
                  const std::vector<DeltaChange>& changes) -> ErrorOr<std::optional<SavepointInfo>> {
    // The first matching file settles it, so a save point is listed once however many of its files
    // match. Folder changes are skipped, so a deletion recorded only as a folder is not found
    // here.
    for (const auto& change : changes) {
      if (change.is_folder) continue;
      const std::string lower = to_lower(change.path);
      if (lower.find(needle) != std::string::npos || (typed != needle && lower.find(typed) != std::string::npos))
        return std::optional<SavepointInfo>(history[index]);
    }
    return std::optional<SavepointInfo>{};
  };
  return walk_history<SavepointInfo>(client, project_path, after, page_limit(limit, 30), test);
}

nlohmann::json serialize_file_history_entry(const FileHistoryEntry& entry) {
  // A missing rename is written as null, so both keys are present in every entry.
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  return {{"hash", entry.hash},           {"message", entry.message},
          {"timestamp", entry.timestamp}, {"kind", entry.kind},
          {"renamed_to", optional(entry.renamed_to)}, {"renamed_from", optional(entry.renamed_from)}};
}

}  // namespace corvane
