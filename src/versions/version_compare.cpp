/*
 * Fetches one file as it stood in two revisions and compares the two texts. Each side is written
 * into a temporary folder, measured and read into memory, and the folder is removed once both are
 * read. A revision that is not given, or that does not hold the path, counts as empty text, so an
 * added or deleted file is compared against nothing.
 */
#include "versions/version_compare.hpp"

#include "base/file_stream.hpp"
#include "core/path_safety.hpp"
#include "core/temp_folders.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/revision_files.hpp"

#include <algorithm>
#include <sstream>

namespace corvane {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> too_large(std::uint64_t size, std::uint64_t limit) {
  return fail(codes::compare_too_large, fmt::format("file is {} bytes, limit is {}", size, limit));
}

}  // namespace

std::vector<std::string> collect_file_paths(const std::map<std::string, std::string>& listing) {
  std::vector<std::string> paths;
  paths.reserve(listing.size());
  for (const auto& [path, savepoint] : listing) paths.push_back(path);
  return paths;
}

ErrorOr<std::string> extract_compare_side(ZarnClient& client, std::string_view project_path, const std::string& root,
                                          const std::optional<RevisionId>& hash, std::string_view path,
                                          const fs::path& temp_folder, std::string_view side, std::uint64_t limit) {
  if (!hash) return std::string();
  // Turns an oversized file down before it is extracted. A failed or absent size answer is not an
  // error here, because the extracted file is measured again below.
  if (auto size = file_info_size(client, root, *hash, path); size && *size && **size > limit)
    return too_large(**size, limit);
  const fs::path file = temp_folder / std::string(side);
  if (auto written = zarn_file_write(client, root, *hash, path, file); !written) {
    // The write may have failed because the path is not in this revision. The listing decides: a
    // listed path keeps the write's error, an unlisted one becomes an empty side.
    auto listing = TRY(list_files_at_revision(client, project_path, *hash));
    if (listing.contains(std::string(path))) return fail(std::move(written).error());
    return std::string();
  }
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return fail_without_code(ec.message());
  if (size > limit) return too_large(size, limit);
  base::InputFile in(file);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail_without_code("cannot read the extracted version");
  return bytes.str();
}

ErrorOr<std::pair<std::string, std::string>> compare_versions(ZarnClient& client, std::string_view project_path,
                                                              const std::optional<RevisionId>& left,
                                                              const std::optional<RevisionId>& right,
                                                              std::string_view path, std::uint64_t limit) {
  std::string root = TRY(lookup_open_project(client, project_path)).path;
  TRY(resolve_in_project(root, path));
  fs::path temp = TRY(create_temp_folder("diff"));
  // The lambda takes the early returns of TRY, so the folder below is removed on failure too. The
  // names "left" and "right" keep the two extracted files apart.
  auto sides = [&]() -> ErrorOr<std::pair<std::string, std::string>> {
    auto a = TRY(extract_compare_side(client, project_path, root, left, path, temp, "left", limit));
    auto b = TRY(extract_compare_side(client, project_path, root, right, path, temp, "right", limit));
    return std::pair{std::move(a), std::move(b)};
  }();
  std::error_code ec;
  fs::remove_all(temp, ec);
  return sides;
}

ErrorOr<VersionDiff> diff_lines(ZarnClient& client, std::string_view project_path,
                                const std::optional<RevisionId>& left, const std::optional<RevisionId>& right,
                                std::string_view path) {
  auto sides = compare_versions(client, project_path, left, right, path, text_compare_limit);
  if (!sides) {
    // Only the size limit becomes a successful result with a verdict; other errors are passed on
    // as errors.
    if (has_code(sides.error(), codes::compare_too_large)) return verdict("tooLarge");
    return fail(std::move(sides).error());
  }
  return diff_texts(sides->first, sides->second);
}

}  // namespace corvane
