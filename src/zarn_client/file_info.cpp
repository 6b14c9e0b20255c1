#include "zarn_client/file_info.hpp"

#include "base/decimal.hpp"
#include "base/file_stream.hpp"
#include "base/utf8.hpp"
#include "core/path_safety.hpp"
#include "core/temp_folders.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>
#include <sstream>

namespace corvane {

FileInfoMap parse_file_info(std::string_view output) {
  FileInfoMap records;
  std::optional<std::string> current;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view key, value;
    if (split_key_line(line, key, value)) {
      if (key == "Path") {
        current = unquote_engine_name(value);
        records[*current] = FileInfoRecord{};
      } else if (current && key == "Size") {
        records[*current].size = base::parse_decimal(value);
      } else if (current && key == "Type") {
        records[*current].is_file = value == "file";
      } else if (current && key == "Hash") {
        records[*current].hash = std::string(value);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return records;
}

ErrorOr<FileInfoMap> zarn_file_info(const ZarnClient& client, const std::string& folder, const RevisionId& revision,
                                    const std::vector<std::string>& paths) {
  FileInfoMap merged;
  for (std::size_t begin = 0; begin < paths.size(); begin += file_info_batch) {
    std::vector<std::string> args{"file", "info", "--revision", revision.text()};
    auto end = std::min(paths.size(), begin + file_info_batch);
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(begin), paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto output = TRY(run_zarn(client, folder, std::move(args)));
    for (auto& [path, record] : parse_file_info(output)) merged[path] = std::move(record);
  }
  return merged;
}

ErrorOr<std::optional<std::uint64_t>> file_info_size(const ZarnClient& client, const std::string& folder,
                                                     const RevisionId& revision, std::string_view path) {
  std::string key(path);
  auto records = TRY(zarn_file_info(client, folder, revision, {key}));
  auto it = records.find(key);
  if (it == records.end() || !it->second.is_file) return std::optional<std::uint64_t>{};
  if (!it->second.size) return fail(codes::unknown, fmt::format("file info did not report the size of {}", path));
  return std::optional<std::uint64_t>(*it->second.size);
}

ErrorOr<void> zarn_file_write(const ZarnClient& client, const std::string& folder, const RevisionId& revision,
                              std::string_view path, const std::filesystem::path& output) {
  std::string target = output.string();
  if (!base::is_valid_utf8(target)) return fail(codes::temp_path_invalid, "path is not valid UTF-8");
  TRY(run_zarn(client, folder, {"file", "write", "--revision", revision.text(), "--path", std::string(path), "--output", target}));
  return {};
}

ErrorOr<void> zarn_file_write_many(const ZarnClient& client, const std::string& folder,
                                   const std::vector<VersionWrite>& writes, const std::atomic<bool>& cancel) {
  for (std::size_t begin = 0; begin < writes.size(); begin += file_write_batch) {
    if (cancel.load()) return fail(codes::cancelled, "writing the versions was cancelled");
    std::string input;
    for (std::size_t i = begin; i < std::min(writes.size(), begin + file_write_batch); ++i) {
      const auto& write = writes[i];
      std::string target = write.output.string();
      if (!base::is_valid_utf8(target)) return fail(codes::temp_path_invalid, "path is not valid UTF-8");
      if (write.path.empty() || write.path.find('\0') != std::string::npos)
        return fail(codes::invalid_path, "a version's path cannot be empty or hold a NUL byte");
      input += write.revision.text() + '\0' + write.path + '\0' + target + '\0';
    }
    TRY(run_zarn(client, folder, {"file", "write", "--stdin"}, input));
  }
  return {};
}

ErrorOr<std::string> extract_version_for_preview(ZarnClient& client, std::string_view project_path,
                                                 const RevisionId& revision, std::string_view path) {
  std::string folder = TRY(lookup_open_project(client, project_path)).path;
  TRY(validate_relative_path(path));
  auto size = TRY(file_info_size(client, folder, revision, path));
  if (size && *size > preview_size_limit)
    return fail(codes::preview_too_large, fmt::format("file is {} bytes, limit is {}", *size, preview_size_limit));
  auto temp = TRY(create_temp_folder("preview"));
  auto file = temp / "file";
  auto result = [&]() -> ErrorOr<std::string> {
    TRY(zarn_file_write(client, folder, revision, path, file));
    base::InputFile in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) return fail_without_code(std::string("failed to read the extracted file"));
    return buffer.str();
  }();
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  return result;
}

}  // namespace corvane
