/*
 * Records which directory a path leads to and later checks that the same one is still there.
 * identify_project_directory resolves the path and takes the device and inode numbers;
 * identity_matches takes them again from disk and compares. The JSON functions share template
 * bodies, so both JSON types follow the same rules. remove_path makes no identity check of its
 * own, so a caller that needs one must make it first.
 */
#include "core/project_identity.hpp"

#include "base/errno_text.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {

template <typename Json>
ErrorOr<std::uint64_t> read_unsigned(const Json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end()) return fail_without_code(fmt::format("missing field `{}`", key));
  // Numbers with a fraction or an exponent, and integers beyond 64 bits
  // (which the parser turns into floating point), are refused like negatives.
  if (found->is_number_unsigned()) return found->template get<std::uint64_t>();
  // A value built in code from a signed int, such as 5, is held as signed although it is not
  // negative.
  if (found->is_number_integer() && found->template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->template get<std::int64_t>());
  return fail_without_code(fmt::format("invalid type for `{}`: expected an unsigned 64-bit integer", key));
}

template <typename Json>
void write_identity(Json& json, const ProjectDirectoryIdentity& identity) {
  json = Json::object();
  json["canonical"] = identity.canonical.native();
  json["volume"] = identity.volume;
  json["file_id"] = identity.file_id;
}

template <typename Json>
ErrorOr<ProjectDirectoryIdentity> read_identity(const Json& json) {
  if (!json.is_object()) return fail_without_code("invalid type for identity: expected an object");
  auto canonical = json.find("canonical");
  if (canonical == json.end()) return fail_without_code("missing field `canonical`");
  if (!canonical->is_string()) return fail_without_code("invalid type for `canonical`: expected a string");
  ProjectDirectoryIdentity identity;
  identity.canonical = canonical->template get<std::string>();
  identity.volume = TRY(read_unsigned(json, "volume"));
  identity.file_id = TRY(read_unsigned(json, "file_id"));
  return identity;
}

}  // namespace

ErrorOr<DirectoryNumbers> check_normal_directory(const fs::path& canonical) {
  struct stat info {};
  // lstat sees a link itself, so a link put at this path fails the directory test below.
  if (::lstat(canonical.c_str(), &info) != 0) return fail(codes::history_delete_failed, base::errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(codes::history_delete_failed, "project is not a normal directory");
  // An inode number is unique only within its device, so both numbers are kept.
  return DirectoryNumbers{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

ErrorOr<ProjectDirectoryIdentity> identify_project_directory(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(codes::history_delete_failed, ec.message());
  auto numbers = TRY(check_normal_directory(canonical));
  return ProjectDirectoryIdentity{std::move(canonical), numbers.volume, numbers.file_id};
}

bool identity_matches(const ProjectDirectoryIdentity& identity, const fs::path& path) {
  // path::operator== compares component by component, which covers the
  // byte-for-byte case too.
  if (path != identity.canonical) return false;
  auto numbers = check_normal_directory(path);
  // A failed inspection, as for a folder that is gone, counts as no match.
  return numbers && numbers->volume == identity.volume && numbers->file_id == identity.file_id;
}

bool remove_path(const fs::path& path) {
  struct stat info {};
  // With lstat a link to a folder takes the fs::remove branch and its target stays. A path that
  // does not exist returns false here.
  if (::lstat(path.c_str(), &info) != 0) return false;
  std::error_code ec;
  if (S_ISDIR(info.st_mode)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  // An entry that vanishes after the lstat sets no error, so it counts as removed.
  return !ec;
}

void to_json(nlohmann::json& json, const ProjectDirectoryIdentity& identity) { write_identity(json, identity); }
void to_json(nlohmann::ordered_json& json, const ProjectDirectoryIdentity& identity) { write_identity(json, identity); }

ErrorOr<ProjectDirectoryIdentity> project_identity_from_json(const nlohmann::json& json) { return read_identity(json); }
ErrorOr<ProjectDirectoryIdentity> project_identity_from_json(const nlohmann::ordered_json& json) {
  return read_identity(json);
}

}  // namespace corvane
