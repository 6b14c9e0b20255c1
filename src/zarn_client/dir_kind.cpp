/*
 * Tells which of the requested paths were folders. Answers come from the handle's cache where it
 * has them; the rest are grouped by revision, so that each revision costs one engine run however
 * many paths it has. The cache is keyed by save point while the engine is asked at the request's
 * revision, and the two may differ.
 */
#include "zarn_client/dir_kind.hpp"

#include "base/errno_text.hpp"
#include "base/file_stream.hpp"
#include "base/utf8.hpp"
#include "core/temp_folders.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/revision_id.hpp"

#include <cerrno>
#include <map>

namespace corvane {
namespace {

ErrorOr<FileInfoMap> ask_kinds(const ZarnClient& client, const std::string& folder, const RevisionId& revision,
                               const std::vector<const DirKindRequest*>& group) {
  auto temp = TRY(create_temp_folder("targets"));
  // Runs as a lambda so that a failed write or engine run returns only from here, and the
  // temporary folder below is still removed.
  auto result = [&]() -> ErrorOr<FileInfoMap> {
    auto list = temp / "targets.txt";
    {
      base::OutputFile out(list);
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i) out << '\n';
        out << quote_engine_name(group[i]->path);  // a name may hold a line break
      }
      // Flushed before the test, because a write error may show only once the buffer goes out. The
      // block then closes the file before the engine reads it.
      out.flush();
      if (!out) return fail_without_code(std::string(base::errno_text(errno)));
    }
    auto output = TRY(run_zarn(client, folder, {"file", "info", "--revision", revision.text(), "--targets", base::lossy_utf8(list.string())}));
    return parse_file_info(output);
  }();
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  return result;
}

}  // namespace

ErrorOr<std::set<std::string>> resolve_dir_kinds(const ZarnClient& client, const std::string& folder,
                                                 ProjectHandle& handle, const std::vector<DirKindRequest>& requests) {
  std::set<std::string> folders;
  std::map<std::string, std::vector<const DirKindRequest*>> groups;
  {
    std::lock_guard lock(handle.dir_kind_cache_lock);
    for (const auto& request : requests) {
      auto saved = handle.dir_kind_cache.find(request.savepoint);
      if (saved != handle.dir_kind_cache.end()) {
        if (auto known = saved->second.find(request.path); known != saved->second.end()) {
          if (known->second) folders.insert(request.path);
          continue;
        }
      }
      // Reached with the cache lock held, which is released before the engine runs. Two callers
      // may therefore ask about the same path.
      groups[request.revision].push_back(&request);
    }
  }
  for (const auto& [revision_text, group] : groups) {
    auto revision = TRY(RevisionId::parse(revision_text));
    auto kinds = TRY(ask_kinds(client, folder, revision, group));
    std::lock_guard lock(handle.dir_kind_cache_lock);
    for (const auto* request : group) {
      auto found = kinds.find(request->path);
      // A path the engine left out fails the whole call instead of passing for a file. Kinds
      // stored before it stay cached for a retry.
      if (found == kinds.end())
        return fail(codes::unknown_revision, fmt::format("file info did not report {} at {}", request->path, revision_text));
      bool is_folder = !found->second.is_file;
      handle.dir_kind_cache[request->savepoint][request->path] = is_folder;
      if (is_folder) folders.insert(request->path);
    }
  }
  return folders;
}

}  // namespace corvane
