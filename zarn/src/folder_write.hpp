// zarn: the project folder as a move to a save point writes into it and deletes from it.
//
// A save point's paths come from trees, and a tree may come from a server. Every path here is
// taken one name at a time from a descriptor of the project folder: a name that is empty, "." or
// "..", or one zarn keeps for itself, is refused before anything is touched, and no folder on the
// way may be a link (each is opened with O_NOFOLLOW). The last name is then used relative to its
// folder's descriptor with calls that never follow it. So whatever path a tree names, a write or
// a removal lands inside the project, and never in `.zarn` or `.corvane`.
#pragma once
#include "util.hpp"

#include <sys/stat.h>

namespace zarn {

class ProjectFolder {
 public:
  ProjectFolder();  // the working folder of the run
  ~ProjectFolder();
  ProjectFolder(const ProjectFolder&) = delete;
  ProjectFolder& operator=(const ProjectFolder&) = delete;

  // The entry at `rel`, not followed; none when it is missing or a folder on its way is missing
  // or is not a real folder.
  std::optional<struct stat> entry(const std::string& rel);
  // The file version of the regular file at `rel`, read through a descriptor; none when there is
  // no regular file there.
  std::optional<git_oid> file_version(const std::string& rel);
  // The names in the real folder `rel` with their entries, not followed.
  std::vector<std::pair<std::string, struct stat>> list(const std::string& rel);

  // Makes each missing folder of `rel` (itself included), appending the ones it made to `made`.
  void make_folders(const std::string& rel, std::vector<std::string>& made);
  // Moves the entry `name` of the folder `dir` onto `rel`, or `rel` to `name` in `dir`.
  void move_in(int dir, const std::string& name, const std::string& rel);
  void move_out(const std::string& rel, int dir, const std::string& name);
  // False when there was nothing to remove (or, for a folder, it is not empty).
  bool remove_file(const std::string& rel);
  bool remove_empty_folder(const std::string& rel);
  void set_mode(const std::string& rel, mode_t mode);

 private:
  int parent(const std::string& rel, std::string& leaf);  // -1 with errno
  int open_folder(const std::string& rel);                // -1 with errno
  void forget_folders();

  int root_ = -1;
  std::string cached_;  // the folder whose descriptor is kept, for the paths that follow it
  int cached_fd_ = -1;
};

// A path of a save point as the folder side may hold it: no empty, "." or ".." name and none
// that zarn keeps for itself.
bool is_writable_path(std::string_view rel);

// The most bytes one name may hold on the file system of the working folder.
size_t local_name_max();

}  // namespace zarn
