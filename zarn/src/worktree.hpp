// zarn: the working-folder side (own code, not libgit2's workdir machinery).
#pragma once
#include "repo.hpp"

#include <sys/stat.h>

namespace zarn {

// Normalises a relative path argument: "\" kept, trailing "/" stripped, "." segments dropped.
// Fails on absolute paths, ".." and paths into `.zarn`/`.corvane`.
std::string normalize_rel(const std::string& p);

struct WEntry {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  bool has_oid = false;
  git_oid oid{};
};
using WTable = std::map<std::string, WEntry>;
WEntry entry_from(const struct stat& st);  // without a version

enum class StatusMode { Plain, ScanReset, CheckDirty };
void cmd_status(Repo& repo, StatusMode mode);
void cmd_dirty(Repo& repo, const std::vector<std::string>& paths);
void record_dirty(std::string_view paths);  // NUL-terminated paths, appended to the dirty list
void cmd_stage(Repo& repo, const std::vector<std::string>& paths);
void cmd_unstage(Repo& repo, const std::vector<std::string>& paths);
void invalidate_quick();  // marks the scan cache unusable for --check-dirty

}  // namespace zarn
