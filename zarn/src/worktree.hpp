// zarn: the working-folder side (own code, not libgit2's workdir machinery).
#pragma once
#include "repo.hpp"

#include <sys/stat.h>

namespace zarn {

// Normalises a relative path argument: "\" kept, trailing "/" stripped, "." segments dropped.
// Fails on absolute paths, ".." and paths into `.zarn`/`.corvane`.
std::string normalize_rel(const std::string& path);

struct WorkingEntry {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  bool has_oid = false;
  git_oid oid{};
};
using WorkingTable = std::map<std::string, WorkingEntry>;
WorkingEntry entry_from(const struct stat& info);  // without a version
bool same_stat(const WorkingEntry& a, const WorkingEntry& b);  // size, both times and inode

// A painting app saving over its file while it is read leaves bytes of both versions in what was
// read, at the same size. A read counts only when the file system says the same of the file after
// it as before it (size, times, inode); a file is read at most this many times in one run.
inline constexpr int source_reads = 3;

// A file written this soon before a scan began may change again within its time's granularity
// unseen: its kept version is not trusted.
inline constexpr int64_t racy_margin_ns = 1'000'000'000;

enum class StatusMode { Plain, ScanReset, CheckDirty };
void cmd_status(Repo& repo, StatusMode mode);
void cmd_dirty(Repo& repo, const std::vector<std::string>& paths);
void record_dirty(std::string_view paths);  // NUL-terminated paths, appended to the dirty list
void cmd_stage(Repo& repo, const std::vector<std::string>& paths);
void cmd_unstage(Repo& repo, const std::vector<std::string>& paths);
void invalidate_quick();  // marks the scan cache unusable for --check-dirty

}  // namespace zarn
