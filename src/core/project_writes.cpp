#include "core/project_writes.hpp"

#include "base/unique_fd.hpp"
#include "core/path_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class RefusedPathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "project path"; }
  std::string message(int) const override { return "the path does not name a place among the project's own files"; }
};

std::error_code os_error(int error) { return {error, std::generic_category()}; }

// The names of `relative`; none when one is empty, "." or "..", holds a NUL or is a managed folder.
std::optional<std::vector<std::string>> names_of(std::string_view relative) {
  std::vector<std::string> names;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos ||
        check_not_managed_folder(name))
      return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    relative.remove_prefix(slash + 1);
  }
}

// The folders from the project down to the one that holds the last name, each opened from the
// one before without following a link; with `make`, each missing folder is made on the way.
struct Chain {
  std::vector<std::string> names;
  std::vector<base::UniqueFd> folders;  // folders[i] holds names[i]

  int last() const { return folders.back().get(); }
  const char* leaf() const { return names.back().c_str(); }
};

std::error_code open_chain(const fs::path& project, std::string_view relative, bool make, Chain& chain) {
  auto names = names_of(relative);
  if (!names) return refused_project_path();
  chain.names = std::move(*names);
  // The project folder itself may be reached through a link of the user's choosing.
  base::UniqueFd top(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return os_error(errno);
  chain.folders.push_back(std::move(top));
  for (std::size_t i = 0; i + 1 < chain.names.size(); ++i) {
    const char* name = chain.names[i].c_str();
    if (make && ::mkdirat(chain.last(), name, 0777) != 0 && errno != EEXIST) return os_error(errno);
    base::UniqueFd next(::openat(chain.last(), name, folder_flags));
    if (!next.valid()) return os_error(errno == ELOOP ? ENOTDIR : errno);  // a link on the way is no folder
    chain.folders.push_back(std::move(next));
  }
  return {};
}

bool exists_at(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::error_code refused_project_path() {
  static const RefusedPathCategory category;
  return {1, category};
}

FilePlacement place_project_file(const fs::path& project, std::string_view relative, const fs::path& source,
                                 bool replace) {
  auto failed = [](FilePlacement::Stage stage, std::error_code error) { return FilePlacement{stage, error}; };
  Chain chain;
  if (auto error = open_chain(project, relative, true, chain)) return failed(FilePlacement::Stage::Folder, error);
  int rc = replace ? ::renameat(AT_FDCWD, source.c_str(), chain.last(), chain.leaf())
                   : ::renameat2(AT_FDCWD, source.c_str(), chain.last(), chain.leaf(), RENAME_NOREPLACE);
  // A file system without the flag: the check and the move are then two steps.
  if (rc != 0 && !replace && errno == EINVAL) {
    if (exists_at(chain.last(), chain.leaf())) return failed(FilePlacement::Stage::Rename, os_error(EEXIST));
    rc = ::renameat(AT_FDCWD, source.c_str(), chain.last(), chain.leaf());
  }
  if (rc != 0) return failed(FilePlacement::Stage::Rename, os_error(errno));
  return {};
}

ErrorOr<> replace_project_file(const fs::path& project, std::string_view relative, const fs::path& temporary) {
  const FilePlacement placed = place_project_file(project, relative, temporary);
  if (!placed.error) return {};
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return fail(placement_error(placed));
}

std::error_code move_project_entry_out(const fs::path& project, std::string_view relative, const fs::path& destination) {
  Chain chain;
  if (auto error = open_chain(project, relative, false, chain)) return error;
  if (::renameat(chain.last(), chain.leaf(), AT_FDCWD, destination.c_str()) != 0) return os_error(errno);
  return {};
}

namespace {

// The folders of the chain that are empty, from the nearest up.
void prune(const Chain& chain) {
  for (std::size_t i = chain.folders.size() - 1; i > 0; --i)
    if (::unlinkat(chain.folders[i - 1].get(), chain.names[i - 1].c_str(), AT_REMOVEDIR) != 0) return;
}

}  // namespace

std::error_code remove_project_file(const fs::path& project, std::string_view relative, bool and_prune) {
  Chain chain;
  if (auto error = open_chain(project, relative, false, chain))
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
  if (::unlinkat(chain.last(), chain.leaf(), 0) != 0) return errno == ENOENT ? std::error_code() : os_error(errno);
  if (and_prune) prune(chain);
  return {};
}

void remove_empty_project_parents(const fs::path& project, std::string_view relative) {
  Chain chain;
  if (!open_chain(project, relative, false, chain)) prune(chain);
}

std::error_code remove_empty_project_folder(const fs::path& project, std::string_view relative) {
  Chain chain;
  if (auto error = open_chain(project, relative, false, chain)) return error;
  if (::unlinkat(chain.last(), chain.leaf(), AT_REMOVEDIR) != 0) return os_error(errno == EEXIST ? ENOTEMPTY : errno);
  return {};
}

}  // namespace corvane
