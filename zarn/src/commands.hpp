#pragma once
#include "repo.hpp"

#include <functional>
#include <memory>

namespace zarn {

struct Args {
  std::vector<std::string> words;  // argv after the program name, one trailing "--offline" stripped
  bool offline = false;
  size_t size() const { return words.size(); }
  const std::string& operator[](size_t index) const { return words[index]; }
};

int run_command(const Args& args);

// commands.cpp
void cmd_commit(Repo& repo, const std::string& message);
void cmd_history_from(git_repository* repo, const git_oid& start, size_t count);
// A record alone, with its change lines, or with change lines read for a list to show (the walk
// in delta.hpp says what that leaves out).
enum class RevisionInfo : size_t { Record, Delta, ShownDelta };
void cmd_revision_info(git_repository* repo, git_commit* commit, RevisionInfo what);
void cmd_file_info(Repo& repo, const std::string& rev, const std::vector<std::string>& paths);
void cmd_file_write(Repo& repo, const std::string& rev, const std::string& path, const std::string& output);
struct FileWrite {
  std::string revision, path, output;
};
// Writes each version in order and stops at the first that cannot be written, whose error names
// its path.
void cmd_file_write_many(Repo& repo, const std::vector<FileWrite>& writes);
void cmd_file_hash(const std::vector<std::string>& paths);
void cmd_verify(Repo& repo);
void cmd_gc(Repo& repo);
void create_repository(const std::string& name, const std::string& remote_url);
size_t parse_count(const std::string& text);
int64_t commit_time_for(size_t depth);
// Records `tree_id` as the branch's next save point after `head`. Leaves `.zarn/state/pending`
// for the caller to remove once it has handed on what it owes the scan.
git_oid commit_tree(Repo& repo, const git_oid& tree_id, const std::string& message, const std::optional<git_oid>& head);
using ObjectVisit = std::function<void(const git_oid&)>;
// Every save point reachable from the refs and the position, and each of their folders and file
// versions, once each.
void for_each_reachable(Repo& repo, const ObjectVisit& on_commit, const ObjectVisit& on_tree, const ObjectVisit& on_blob);

// remote.cpp
bool has_online_remote(const Repo& repo, const Args& args);
void remote_history_branch(Repo& repo, const std::string& branch, size_t count);
// A fetch in a repository of its own that borrows the project's objects; its folder goes with it
// unless its objects were adopted.
struct TempRepo {
  std::string dir;
  RepoPtr repo;
  ~TempRepo();
};
// The server's branch, fetched whole and checked, ahead of the project's: kept apart from the
// project until the move to it is done.
struct ServerBranch {
  TempRepo fetched;
  git_oid tip{};
  std::optional<git_oid> head;  // the project's branch head it moves on from
  std::vector<std::string> pack_dirs() const;  // where its objects are: its own packs, then the project's
};
struct SyncFetch {
  std::unique_ptr<ServerBranch> ahead;  // none when the server's branch brings nothing new
  std::optional<std::string> unread;    // why the server's branch could not be read or taken
};
// Fetches the server's branch all or nothing; nothing of it reaches the project here.
SyncFetch remote_sync_fetch(Repo& repo);
// Moves the fetch's objects into the project's store, then the project's branch to the server's.
void adopt_server_branch(Repo& repo, ServerBranch& server);
// Online only: a revision missing locally is looked up in the server's branch, fetched into a
// throw-away repository; `use` runs with it. False when the server does not have it either.
bool with_remote_revision(Repo& repo, const std::string& rev, void (*use)(git_repository*, git_commit*, size_t), size_t arg);
void cmd_push(Repo& repo);
void clone_into(const std::string& zarn_tmp, const std::string& url, std::string& branch);
// Throws unless something accepts a connection at the address of the grpc:// URL.
void probe_remote(const std::string& url);

}  // namespace zarn
