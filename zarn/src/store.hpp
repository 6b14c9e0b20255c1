// zarn: writing new file versions into the object store.
//
// A first save point of a project stages hundreds of thousands of small files; one loose object
// each costs a temp file, a rename and a folder entry per file. The small versions of a run that
// stores many therefore go into packs of that run, written as a stream to a temp file and moved
// into `objects/pack` with their index only when whole: a killed run leaves no pack that a reader
// could take half-written. A run that stores only a few keeps writing loose objects, so ordinary
// save points do not pile up packs.
#pragma once
#include "pack_filter.hpp"
#include "repo.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unordered_set>

namespace zarn {

inline constexpr size_t packed_max = 1u << 20;  // versions below this size may go into a pack
inline constexpr size_t pack_min_count = 100;    // fewer new small versions in a run stay loose
inline constexpr uint64_t pack_bytes_max = 512ull << 20;  // a pack is closed past this size
inline constexpr size_t pending_bytes_max = 8u << 20;    // held back for a pack at most

// The object id of a blob holding `data`.
git_oid blob_id(std::string_view data);

// The object id of the blob the working file `rel` holds, read once to its end (a link is not
// followed), and what the file system says of the open file after the read. False when it cannot
// be opened or read, with errno set.
bool hash_working_blob(const std::string& rel, git_oid& id, struct stat& after);

// Deflates a blob's object bytes (header and `data`) at `level`, the form of a loose object and of
// a packed entry's data alike.
std::string deflate_blob(std::string_view data, int level);

// Whether deflate would leave `size` bytes about as large as they are: photos, video, archives and
// other already compressed formats, judged by a sample.
bool compresses_poorly(const char* data, size_t size);
inline constexpr size_t compress_sample = 16 << 10;  // the sample judged

// Writes a loose object from its deflated bytes: temp file in `.zarn/tmp`, renamed into place.
void write_loose(const git_oid& id, std::string_view deflated);

// Reads every pack of the store through libgit2's own indexer and compares the index it builds
// with the one beside the pack: a pack or index this engine wrote wrongly fails with the pack's
// name.
void check_packs();

class PackFile;

// The new versions of one run. Nothing it wrote is visible to readers before finish().
class VersionStore {
 public:
  explicit VersionStore(Repo& repo);
  ~VersionStore();  // an unfinished pack goes with the run's temp files
  VersionStore(const VersionStore&) = delete;
  VersionStore& operator=(const VersionStore&) = delete;

  // Whether the store holds `id`: written by this run, loose, or in a pack that was in place when
  // the run first asked (the packs are not searched again for others).
  bool has(const git_oid& id);
  // Stores the small version `data` (below packed_max) under its id, unless has(id).
  void put_small(const git_oid& id, std::string_view data, bool compresses);
  // Stores the working file `rel` as a loose object and returns its id. It is read once, through
  // a fixed buffer, hashed and deflated as it streams, so memory does not grow with its size; a
  // stretch that deflate would not shrink is stored as it is (deflating such bytes costs many
  // times more than reading them). None, and nothing stored, when it did not read at the size it
  // had when opened or `held_still`, given what the file system says of the open file after the
  // read, says it changed meanwhile.
  std::optional<git_oid> put_file(const std::string& rel, const std::function<bool(const struct stat&)>& held_still);
  // Moves this run's packs into place and shows them to the run's object store.
  void finish();

 private:
  struct Pending {
    git_oid id;
    std::string data;
    bool compresses;
  };
  struct OidHash {
    size_t operator()(const git_oid& id) const;
  };
  struct OidEq {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
  };
  void flush_pending_loose();

  Repo& r_;
  std::unordered_set<git_oid, OidHash, OidEq> written_;
  std::vector<Pending> pending_;  // held back until the run has stored enough for a pack
  size_t pending_bytes_ = 0;
  size_t small_count_ = 0;
  std::optional<PackFilter> packed_;  // read at the first lookup
  std::unique_ptr<PackFile> pack_;
  int packs_ = 0;
  bool placed_ = false;  // a pack went into place: the odb must look again
};

}  // namespace zarn
