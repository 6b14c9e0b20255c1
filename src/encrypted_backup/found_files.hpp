#pragma once
// The walk of a project folder for a snapshot, and the list it finds. The
// list is held for the whole run (its order is only known once every path is
// there), so it keeps every path's bytes once in large blocks, each behind
// its lengths, and 8 bytes of place per file: with a string or two per file,
// a project of 200,000 files held some 50 MiB of list beside its chunk
// buffers.

#include "core/error.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::encrypted_backup {

class FoundFiles {
 public:
  // `disk` (the name on disk, relative to the root) is empty when it is `path`.
  void add(std::string_view path, std::string_view disk);
  std::size_t size() const { return entries_.size(); }
  std::string_view path(std::size_t i) const;
  // Relative to the walked root.
  std::string_view disk_name(std::size_t i) const;
  bool renamed(std::size_t i) const { return at(i).disk_length != 0; }
  bool any_renamed() const { return any_renamed_; }
  // What the list holds, for the memory budget of the run.
  std::size_t memory_bytes() const;

 private:
  struct Stored {
    const char* path = nullptr;  // the disk name follows it
    std::size_t path_length = 0;
    std::size_t disk_length = 0;
  };
  Stored at(std::size_t i) const;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_in_last_ = 0;
  std::size_t block_bytes_ = 0;
  // Where each file's lengths begin: a block index in the high half, the
  // place inside it in the low half. Grown without copying what is there.
  std::deque<std::uint64_t> entries_;
  bool any_renamed_ = false;
};

// Every regular file below `dir` appended; the whole tree is walked with
// dir == root and empty prefixes. A ".git" entry of the root is skipped.
ErrorOr<void> walk_found_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                               const std::string& prefix, const std::string& disk_prefix, FoundFiles& files);

// The walk of a whole tree, refusing entries that would land on one restored
// path ("a\b" beside "a/b", a file "x" beside "x\y").
ErrorOr<FoundFiles> list_found_files(const std::filesystem::path& root);

}  // namespace corvane::encrypted_backup
