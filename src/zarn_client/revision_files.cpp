#include "zarn_client/revision_files.hpp"

#include "zarn_client/history.hpp"
#include "zarn_client/output_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace corvane {

std::string_view RevisionFiles::path(std::size_t index) const {
  const Record& record = records_[index];
  return std::string_view(bytes_).substr(record.begin, record.length);
}

void RevisionFiles::mark_folder(std::size_t index) {
  Record& record = records_[index];
  if (record.length == 0 || bytes_[record.begin + record.length - 1] != '/') ++record.length;
}

// The paths below a folder follow it in byte order, after any that only
// begin with its name ("a.txt" between "a" and "a/b"), so a stack of the
// paths that begin each later one finds the folders in one pass.
std::vector<bool> RevisionFiles::folders_above_others() const {
  std::vector<bool> folder(size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < size(); ++i) {
    std::string_view at = path(i);
    while (!open.empty() && !at.starts_with(path(open.back()))) open.pop_back();
    if (!open.empty() && at[path(open.back()).size()] == '/') folder[open.back()] = true;
    open.push_back(i);
  }
  return folder;
}

namespace {

// A path a delta names: there as of that save point, or gone.
struct Named {
  std::string_view path;
  std::optional<std::uint32_t> savepoint;
};

}  // namespace

// Applies the deltas oldest first. A first save point's delta names every
// file and goes into the list in one merge; the few paths of each later one
// wait in a small map, which goes in once it has grown, so that a long
// history over a large tree does not copy the tree at every save point.
class RevisionFilesReplay {
 public:
  explicit RevisionFilesReplay(RevisionFiles& files) : files_(files) {}

  void apply(std::string_view delta, const std::string& savepoint) {
    auto index = static_cast<std::uint32_t>(files_.savepoints_.size());
    files_.savepoints_.push_back(savepoint);
    files_.folders_listed = files_.folders_listed && delta_lists_folders(delta);
    if (files_.records_.empty()) return fill(delta, index);
    std::vector<Named> named;
    std::deque<std::string> unquoted;
    std::string scratch;
    for_each_output_line(delta, [&](std::string_view line) {
      auto change = parse_change_line_view(line, scratch);
      if (!change) return;
      std::string_view path = change->path;
      if (path.data() == scratch.data()) path = unquoted.emplace_back(scratch);
      while (path.ends_with('/')) path.remove_suffix(1);
      if (path.empty()) return;
      // What went goes before what came: a file that took the place of a
      // folder of its name (or a folder that took a file's) has both lines,
      // and the one that came is what the save point holds.
      named.push_back({path, change->letter == 'D' ? std::nullopt : std::optional(index)});
    });
    auto by_path = [](const Named& a, const Named& b) { return a.path < b.path; };
    // A delta lists its paths in nearly this order (a folder's own line, its
    // slash taken off, may stand after a file such as "a.txt" beside "a").
    if (!std::is_sorted(named.begin(), named.end(), by_path)) std::stable_sort(named.begin(), named.end(), by_path);
    std::size_t out = 0;
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (out > 0 && named[out - 1].path == named[i].path) {
        if (named[i].savepoint) named[out - 1].savepoint = named[i].savepoint;
        continue;
      }
      named[out++] = named[i];
    }
    named.resize(out);
    if (named.size() * 8 >= files_.size()) {
      finish();
      merge(named);
      return;
    }
    for (const auto& item : named) pending_.insert_or_assign(std::string(item.path), item.savepoint);
    if (pending_.size() > std::max<std::size_t>(4096, files_.size() / 16)) finish();
  }

  void finish() {
    if (pending_.empty()) return;
    std::vector<Named> named;
    named.reserve(pending_.size());
    for (const auto& [path, savepoint] : pending_) named.push_back({path, savepoint});
    merge(named);
    pending_.clear();
  }

 private:
  // Into an empty list a delta goes straight, with no list of what it names
  // beside the list it makes: a first save point names every file, and the
  // two together were most of the memory a million files took. A deleted
  // path was never there; a path that went and came again is there.
  void fill(std::string_view delta, std::uint32_t index) {
    files_.bytes_.reserve(delta.size());
    files_.records_.reserve(static_cast<std::size_t>(std::count(delta.begin(), delta.end(), '\n')) + 1);
    std::string scratch;
    for_each_output_line(delta, [&](std::string_view line) {
      auto change = parse_change_line_view(line, scratch);
      if (!change || change->letter == 'D') return;
      std::string_view path = change->path;
      while (path.ends_with('/')) path.remove_suffix(1);
      if (!path.empty()) add(path, index);
    });
    auto path_of = [&](const RevisionFiles::Record& r) { return std::string_view(files_.bytes_).substr(r.begin, r.length); };
    auto by_path = [&](const auto& a, const auto& b) { return path_of(a) < path_of(b); };
    auto& records = files_.records_;
    // The engine lists its paths in nearly this order (see apply).
    if (!std::is_sorted(records.begin(), records.end(), by_path)) std::stable_sort(records.begin(), records.end(), by_path);
    records.erase(std::unique(records.begin(), records.end(),
                              [&](const auto& a, const auto& b) { return path_of(a) == path_of(b); }),
                  records.end());
  }

  void add(std::string_view path, std::uint32_t savepoint) {
    files_.records_.push_back({files_.bytes_.size(), static_cast<std::uint32_t>(path.size()), savepoint});
    files_.bytes_.append(path);
    files_.bytes_ += '/';
  }

  // Merges paths in byte order, each once, into the list.
  void merge(const std::vector<Named>& named) {
    std::size_t bytes = files_.bytes_.size();
    for (const auto& item : named) bytes += item.path.size() + 1;
    std::string old_bytes = std::exchange(files_.bytes_, std::string());
    std::vector<RevisionFiles::Record> old = std::exchange(files_.records_, {});
    files_.bytes_.reserve(bytes);
    files_.records_.reserve(old.size() + named.size());
    auto old_path = [&](std::size_t i) { return std::string_view(old_bytes).substr(old[i].begin, old[i].length); };
    std::size_t i = 0, j = 0;
    while (i < old.size() || j < named.size()) {
      int c = i == old.size() ? 1 : j == named.size() ? -1 : old_path(i).compare(named[j].path);
      if (c < 0) {
        add(old_path(i), old[i].savepoint);
        ++i;
        continue;
      }
      if (named[j].savepoint) add(named[j].path, *named[j].savepoint);
      if (c == 0) ++i;
      ++j;
    }
  }

  RevisionFiles& files_;
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> pending_;
};

RevisionFiles replay_revision_files(std::span<const SavepointDelta> deltas) {
  RevisionFiles files;
  RevisionFilesReplay replay(files);
  for (const auto& delta : deltas) replay.apply(*delta.text, delta.savepoint);
  replay.finish();
  return files;
}

ErrorOr<RevisionFiles> list_revision_files(ZarnClient& client, std::string_view project_path, const RevisionId& target) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto history = TRY(read_branch_history(client, project.path, *project.handle));
  std::vector<SavepointDelta> deltas;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    auto id = TRY(RevisionId::parse(it->hash));
    deltas.push_back({it->hash, TRY(read_savepoint_delta(client, project.path, *project.handle, id))});
    if (it->hash == target.text()) return replay_revision_files(deltas);
  }
  // Answering the newest list for a save point that is not in this history
  // would show files the user never had at that point.
  return fail(codes::unknown_revision, fmt::format("savepoint {} is not in the history of the current branch", target.text()));
}

ErrorOr<std::map<std::string, std::string>> list_files_at_revision(ZarnClient& client, std::string_view project_path,
                                                                   const RevisionId& target) {
  auto files = TRY(list_revision_files(client, project_path, target));
  std::map<std::string, std::string> listing;
  for (std::size_t i = 0; i < files.size(); ++i)
    listing.emplace_hint(listing.end(), std::string(files.path(i)), files.savepoint(i));
  return listing;
}

}  // namespace corvane
