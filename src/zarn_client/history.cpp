#include "zarn_client/history.hpp"

#include "base/white_space.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/status.hpp"

namespace corvane {

namespace {

// Walks the engine's record blocks: each opens with "Signature:" at the start
// of a line, its other keys follow up to the blank line that ends its head,
// then come its message lines, every one indented by four spaces. A key is
// read only at the start of a line inside a head, so no note can forge one.
// The walk ends early where a head ends and `head_ended` answers true.
template <typename OnKey, typename OnMessage, typename HeadEnded>
void walk_records(std::string_view output, OnKey on_key, OnMessage on_message, HeadEnded head_ended) {
  bool in_head = false;
  for_each_output_line(output, [&](std::string_view line) {
    std::string_view key, value;
    bool at_start = !line.empty() && base::trim_white_space_start(line).size() == line.size();
    bool keyed = at_start && split_key_line(line, key, value);
    if (keyed && key == "Signature") {
      in_head = true;
      on_key(key, value);
    } else if (in_head && keyed) {
      on_key(key, value);
    } else if (in_head) {
      // A blank line ends a head, and so does any other line that is no key.
      in_head = false;
      return !head_ended();
    } else if (line.starts_with("    ")) {
      on_message(line);
    }
    return true;
  });
}

}  // namespace

std::vector<SavepointInfo> parse_history_record(std::string_view output) {
  std::vector<SavepointInfo> records;
  std::optional<SavepointInfo> current;
  walk_records(
      output,
      [&](std::string_view key, std::string_view value) {
        if (key == "Signature") {
          if (current) records.push_back(std::move(*current));
          current = SavepointInfo{std::string(value), {}, {}};
        } else if (key == "Date" && current) {
          current->timestamp = std::string(value);
        }
      },
      [&](std::string_view line) {
        if (current && current->message.empty()) current->message = std::string(base::trim_white_space(line));
      },
      [] { return false; });
  if (current) records.push_back(std::move(*current));
  return records;
}

namespace {

// The first non-empty value of a key in the first record's head; what
// follows that head (a delta's change lines) is not read.
std::optional<std::string> first_record_key(std::string_view output, std::string_view wanted) {
  std::optional<std::string> found;
  std::size_t records = 0;
  walk_records(
      output,
      [&](std::string_view key, std::string_view value) {
        if (key == "Signature") ++records;
        if (key == wanted && records == 1 && !value.empty() && !found) found = std::string(value);
      },
      [](std::string_view) {}, [&] { return records > 0; });
  return found;
}

}  // namespace

std::optional<std::string> parse_record_parent(std::string_view output) { return first_record_key(output, "Parent"); }

bool delta_lists_folders(std::string_view output) { return first_record_key(output, "Folders") == "listed"; }

ErrorOr<std::string> read_current_branch(const ZarnClient& client, const std::string& folder) {
  auto output = TRY(run_zarn(client, folder, {"status"}));
  auto header = parse_status_header(output);
  if (!header) return fail(codes::unknown, "cannot read current branch");
  return header->branch;
}

ErrorOr<std::vector<SavepointInfo>> zarn_history(const ZarnClient& client, const std::string& folder,
                                                 const std::string& branch, const std::optional<std::string>& after,
                                                 std::uint32_t limit) {
  if (limit == 0) return std::vector<SavepointInfo>{};
  if (after && after->empty()) return fail(codes::unknown, "empty revision hash");
  std::string output;
  if (after) {
    auto revision = TRY(RevisionId::parse(*after));
    output = TRY(run_zarn(client, folder, {"history", "--revision", revision.text(),
                                           std::to_string(static_cast<std::uint64_t>(limit) + 1)}));
  } else {
    output = TRY(run_zarn(client, folder, {"history", "--branch", branch, std::to_string(limit)}));
  }
  auto records = parse_history_record(output);
  if (after) {
    if (!records.empty() && records.front().hash == *after) records.erase(records.begin());
    if (records.size() > limit) records.resize(limit);
  }
  return records;
}

ErrorOr<std::vector<SavepointInfo>> read_history_page(ZarnClient& client, std::string_view project_path,
                                                      const std::optional<std::string>& after, std::uint32_t limit) {
  auto folder = TRY(find_open_project_path(client, project_path));
  if (after || limit == 0) return zarn_history(client, folder, "", after, limit);
  // The newest page names no branch: the engine takes the current one, so no
  // status run is needed first.
  return parse_history_record(TRY(run_zarn(client, folder, {"history", "--head", std::to_string(limit)})));
}

ErrorOr<std::vector<SavepointInfo>> read_branch_history(const ZarnClient& client, const std::string& folder,
                                                        ProjectHandle& handle) {
  std::lock_guard lock(handle.branch_history_lock);
  auto branch = TRY(read_current_branch(client, folder));
  auto newest = TRY(zarn_history(client, folder, branch, std::nullopt, 1));
  auto& cache = handle.branch_history_cache;
  if (newest.empty()) {
    cache.clear();
    return std::vector<SavepointInfo>{};
  }
  if (!cache.empty() && cache.front().hash == newest.front().hash) return cache;
  std::optional<std::string> join;
  if (!cache.empty()) join = cache.front().hash;
  std::vector<SavepointInfo> list{newest.front()};
  bool joined = false;
  while (!joined) {
    auto page = TRY(zarn_history(client, folder, branch, list.back().hash, branch_history_page));
    for (auto& entry : page) {
      if (join && entry.hash == *join) {
        list.insert(list.end(), cache.begin(), cache.end());
        joined = true;
        break;
      }
      list.push_back(std::move(entry));
    }
    if (page.size() < branch_history_page) break;
  }
  cache = list;
  return list;
}

ErrorOr<std::shared_ptr<const std::string>> read_savepoint_delta(const ZarnClient& client, const std::string& folder,
                                                                 ProjectHandle& handle, const RevisionId& hash,
                                                                 DeltaUse use) {
  const bool showing = use == DeltaUse::Showing;
  {
    std::lock_guard lock(handle.delta_cache_lock);
    if (auto it = handle.savepoint_delta_cache.find(hash.text()); it != handle.savepoint_delta_cache.end())
      return it->second;
    if (auto it = handle.shown_delta_cache.find(hash.text()); showing && it != handle.shown_delta_cache.end())
      return it->second;
  }
  std::vector<std::string> args{"revision", "info", hash.text(), "--delta"};
  if (showing) args.emplace_back("--to-show");
  auto output = std::make_shared<const std::string>(TRY(run_zarn(client, folder, args)));
  std::lock_guard lock(handle.delta_cache_lock);
  if (showing) {
    handle.shown_delta_cache[hash.text()] = output;
  } else {
    handle.shown_delta_cache.erase(hash.text());
    handle.savepoint_delta_cache[hash.text()] = output;
  }
  return output;
}

}  // namespace corvane
