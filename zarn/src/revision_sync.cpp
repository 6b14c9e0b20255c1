#include "revision_sync.hpp"

#include "folder_write.hpp"
#include "staging.hpp"
#include "worktree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zarn {

namespace {

// A name of this run's own in `.zarn/tmp`: `kind`, the process, the count.
std::string own_temp_name(char kind, size_t count) {
  std::string name(1, kind);
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(count);
  return name;
}

bool executable(const struct stat& info) { return (info.st_mode & S_IXUSR) != 0; }

// Execute bits where the file may be read (as a checkout under the user's umask gives them), or none.
mode_t with_execute(mode_t mode, bool on) {
  mode &= 07777;
  return on ? mode | ((mode & 0444) >> 2) : mode & ~mode_t{0111};
}

// The first few paths, for a message.
std::string path_list(const std::vector<std::string>& paths) {
  std::string list;
  for (size_t i = 0; i < paths.size() && i < 5; ++i) list += (i ? ", " : "") + quote_path(paths[i]);
  if (paths.size() > 5) list += ", …";
  return list;
}

// Said once, by the sync that brings them: the target's kept-out entries that the current save
// point does not hold as they are.
void warn_kept_out(const TreeMap& current, const TreeMap& target) {
  std::vector<std::string> links, managed;
  for (auto& [path, id] : target.kept_out) {
    auto it = current.kept_out.find(path);
    if (it != current.kept_out.end() && git_oid_equal(&it->second, &id)) continue;
    (has_skipped_component(path) ? managed : links).push_back(path);
  }
  if (!managed.empty())
    warn("not written into the folder, the save point keeps them: entries under names zarn keeps for itself: " +
         path_list(managed));
  if (!links.empty()) warn("not written into the folder, the save point keeps them: links: " + path_list(links));
}

struct Plan {
  std::vector<std::string> deletes;  // tracked files that leave
  std::vector<std::pair<std::string, git_oid>> writes;
  std::vector<std::string> mode_changes;  // already there, only their execute bits change
  std::vector<std::string> in_the_way;
};

// Whether everything under the folder `rel` is a tracked file that leaves.
bool all_leaving(ProjectFolder& folder, const std::string& rel, const TreeMap& current, const TreeMap& wanted) {
  for (auto& [name, info] : folder.list(rel)) {
    const std::string path = rel + "/" + name;
    if (S_ISDIR(info.st_mode) ? !all_leaving(folder, path, current, wanted)
                            : !S_ISREG(info.st_mode) || !current.files.count(path) || wanted.files.count(path))
      return false;
  }
  return true;
}

Plan plan_move(ProjectFolder& folder, const TreeMap& current, const TreeMap& wanted, bool reset) {
  Plan plan;
  // Paths leaving: tracked now, absent from the target.
  for (auto& [path, id] : current.files) {
    if (wanted.files.count(path)) continue;
    auto info = folder.entry(path);
    if (!info) continue;
    if (!reset) {
      auto held = folder.file_version(path);
      if (!held || !git_oid_equal(&*held, &id)) {
        plan.in_the_way.push_back(path);
        continue;
      }
    }
    if (S_ISREG(info->st_mode)) plan.deletes.push_back(path);
  }
  // Paths of the target.
  for (auto& [path, id] : wanted.files) {
    auto prior = current.files.find(path);
    const bool exec = wanted.executable.count(path) != 0;
    const bool mode_changed = prior != current.files.end() && exec != (current.executable.count(path) != 0);
    const bool changed_between = prior == current.files.end() || !git_oid_equal(&prior->second, &id) || mode_changed;
    if (!reset && !changed_between) continue;  // keep local changes
    auto info = folder.entry(path);
    std::optional<git_oid> held;
    if (info && S_ISREG(info->st_mode)) held = folder.file_version(path);
    if (held && git_oid_equal(&*held, &id)) {  // already there
      if ((prior == current.files.end() || mode_changed) && executable(*info) != exec) plan.mode_changes.push_back(path);
      continue;
    }
    if (!reset) {
      const bool untouched = prior == current.files.end() ? !info : (held && git_oid_equal(&*held, &prior->second));
      if (!untouched) {
        plan.in_the_way.push_back(path);
        continue;
      }
    }
    // A folder in the way is only acceptable when everything in it is tracked and leaving.
    if (info && S_ISDIR(info->st_mode) && !all_leaving(folder, path, current, wanted)) {
      plan.in_the_way.push_back(path);
      continue;
    }
    plan.writes.emplace_back(path, id);
  }
  // The folders of a write must be folders, or files that leave. Anything else there (an
  // untracked file, a link of the user's) stands in the way.
  std::set<std::string> leaving(plan.deletes.begin(), plan.deletes.end());
  for (auto& [path, id] : plan.writes) {
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      const std::string ancestor = path.substr(0, pos);
      auto info = folder.entry(ancestor);
      if (!info || S_ISDIR(info->st_mode)) continue;
      if (!leaving.count(ancestor)) {
        if (reset && S_ISREG(info->st_mode) && current.files.count(ancestor)) {
          plan.deletes.push_back(ancestor);
          leaving.insert(ancestor);
        } else {
          plan.in_the_way.push_back(path);
        }
      }
      break;
    }
  }
  return plan;
}

// The folder's changes as they are made, each undone in reverse when a later step fails. What a
// change replaces or removes waits in `.zarn/tmp` until the move is done.
class FolderMove {
 public:
  FolderMove(ProjectFolder& folder, int tmp) : folder_(folder), tmp_(tmp) {}

  void aside(const std::string& rel) {
    const std::string name = own_temp_name('a', steps_.size());
    folder_.move_out(rel, tmp_, name);
    steps_.push_back({Step::Aside, rel, name});
  }
  void remove_folder(const std::string& rel) {
    if (folder_.remove_empty_folder(rel)) steps_.push_back({Step::RemovedFolder, rel, {}});
  }
  // Empty folders from `rel` up, as removals leave them.
  void prune(std::string rel) {
    while (!rel.empty() && folder_.remove_empty_folder(rel)) {
      steps_.push_back({Step::RemovedFolder, rel, {}});
      rel = parent_of(rel);
    }
  }
  void make_folders(const std::string& rel) {
    std::vector<std::string> made;
    try {
      folder_.make_folders(rel, made);
    } catch (const Fail&) {
      for (auto& path : made) steps_.push_back({Step::MadeFolder, path, {}});
      throw;
    }
    for (auto& path : made) steps_.push_back({Step::MadeFolder, path, {}});
  }
  void place(const std::string& temp, const std::string& rel) {
    folder_.move_in(tmp_, temp, rel);
    steps_.push_back({Step::Placed, rel, {}});
  }
  void set_mode(const std::string& rel, mode_t old_mode, mode_t mode) {
    folder_.set_mode(rel, mode);
    steps_.push_back({Step::Mode, rel, {}, old_mode});
  }

  // Puts the folder back as it was, as far as it can.
  void undo() noexcept {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        switch (it->kind) {
          case Step::Aside: folder_.move_in(tmp_, it->aside, it->rel); break;
          case Step::Placed: folder_.remove_file(it->rel); break;
          case Step::MadeFolder: folder_.remove_empty_folder(it->rel); break;
          case Step::RemovedFolder: {
            std::vector<std::string> made;
            folder_.make_folders(it->rel, made);
            break;
          }
          case Step::Mode: folder_.set_mode(it->rel, it->mode); break;
        }
      } catch (const Fail& failure) {
        warn(std::string("the folder could not be put back whole: ") + failure.what());
      }
    }
    steps_.clear();
  }
  // The move stands: what waited aside goes.
  void done() {
    for (auto& step : steps_)
      if (step.kind == Step::Aside) ::unlinkat(tmp_, step.aside.c_str(), 0);
    steps_.clear();
  }

 private:
  struct Step {
    enum Kind { Aside, Placed, MadeFolder, RemovedFolder, Mode } kind;
    std::string rel, aside;
    mode_t mode = 0;
  };
  ProjectFolder& folder_;
  int tmp_;
  std::vector<Step> steps_;
};

// The new versions of a move, written in `.zarn/tmp` before the folder changes; the ones not
// moved into the folder go with it.
struct WrittenVersions {
  int tmp = -1;
  std::vector<std::string> names;
  WrittenVersions() : tmp(::open(temporary_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (tmp < 0) throw Fail(std::string("cannot open ") + temporary_folder + ": " + std::strerror(errno));
  }
  ~WrittenVersions() {
    for (auto& name : names) ::unlinkat(tmp, name.c_str(), 0);
    ::close(tmp);
  }
};

}  // namespace

void sync_worktree(Repo& repo, git_commit* target, bool reset, ServerBranch* server) {
  const std::string target_hex = oid_hex(*git_commit_id(target));
  TreePtr tgt_tree;
  if (git_commit_tree(&tgt_tree, target) < 0)
    throw Damaged("the files of save point " + target_hex + " cannot be read: " + git_last_error());
  TreePtr cur_tree = repo.current_tree();
  const TreeMap current = flatten(cur_tree.get());
  const TreeMap wanted = flatten(tgt_tree.get());

  ProjectFolder folder;
  const Plan plan = plan_move(folder, current, wanted, reset);
  if (!plan.in_the_way.empty())
    throw Fail("Local changes would be overwritten by the revision sync: " + path_list(plan.in_the_way));
  crash_point("sync:planned");

  // Every new version is written aside, checked against its id as it streams, before the folder changes.
  git_odb* odb = nullptr;
  OdbPtr keep_odb;
  if (server) {
    gitcheck(git_repository_odb(&odb, server->fetched.repo.get()), "cannot open the fetched objects");
    keep_odb.object = odb;
  } else {
    odb = repo.odb();
  }
  const std::vector<std::string> pack_dirs = server ? server->pack_dirs() : std::vector<std::string>{pack_folder};
  WrittenVersions versions;
  for (auto& [path, id] : plan.writes) {
    versions.names.push_back(own_temp_name('w', versions.names.size()));
    const std::string temp = std::string(temporary_folder) + "/" + versions.names.back();
    write_blob_file(odb, id, temp, pack_dirs);
    if (wanted.executable.count(path)) {
      struct stat info;
      if (::stat(temp.c_str(), &info) != 0 || ::chmod(temp.c_str(), with_execute(info.st_mode, true)) != 0)
        throw Fail("cannot set the mode of " + quote_path(path) + ": " + std::strerror(errno));
    }
  }

  invalidate_quick();
  FolderMove move(folder, versions.tmp);
  try {
    std::set<std::string> touched;
    for (auto& path : plan.deletes) {
      move.aside(path);
      touched.insert(parent_of(path));
    }
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) move.prune(*it);
    for (size_t i = 0; i < plan.writes.size(); ++i) {
      const std::string& path = plan.writes[i].first;
      if (std::string parent = parent_of(path); !parent.empty()) move.make_folders(parent);
      if (auto info = folder.entry(path)) {
        if (S_ISDIR(info->st_mode)) move.remove_folder(path);  // emptied by the removals
        else move.aside(path);
      }
      move.place(versions.names[i], path);
      crash_point("sync:wrote-one");
    }
    for (auto& path : plan.mode_changes)
      if (auto info = folder.entry(path))
        move.set_mode(path, info->st_mode & 07777, with_execute(info->st_mode, wanted.executable.count(path) != 0));
    if (server) adopt_server_branch(repo, *server);
  } catch (...) {
    move.undo();
    throw;
  }
  crash_point("sync:written");
  warn_kept_out(current, wanted);
  clear_staged();  // first: a kill in between leaves the old revision with nothing staged
  repo.set_position(target_hex);
  move.done();
  // Recorded last, so the status of the new position reads one record.
  repo.remember_depth(*git_commit_id(target), repo.depth(*git_commit_id(target)));
}

}  // namespace zarn
