#pragma once
// Which backups a key folder holds, which objects its chunk area stores, and
// which of those each backup's manifest references: the question every
// maintenance operation starts from. Manifests, shards and chunk lists are
// read through the snapshot format's own readers on at most six threads.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup_key/backup_crypto.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

// One manifest object ("current" or "g-<N>") of one project folder.
struct ListedBackup {
  CloudEntry entry;
  std::optional<std::uint64_t> generation;  // none for "current"
  CloudPath project_path;
  std::string object_name;
  std::string project_key;  // project_path joined with "/"
  std::string device_name;
  std::string project_name;
  std::uint32_t copy = 0;
  // The key opened the project's sealed name: a manifest it does not open
  // then is damaged, not sealed under another key.
  bool name_opens = false;
};

// The project folder's path and the object name joined with "/".
std::string manifest_path_text(const ListedBackup& backup);

// How listings treat a folder that is not there. Lenient: it lists as
// empty, as everywhere in the cloud layer. Strict, for anything that plans a
// deletion: a missing devices folder, or a listed folder that then answers
// notFound, is an error, so that a transient miss never makes objects look
// unreferenced.
enum class ListingMode { Lenient, Strict };

// None for a key: project names are their fallback.
ErrorOr<std::vector<ListedBackup>> list_key_folder_backups(const CloudLayout& layout,
                                                           const std::optional<BackupKey>& key,
                                                           ListingMode mode = ListingMode::Lenient);

// "00" … "ff".
std::vector<std::string> all_chunk_prefixes();

// Every object of the chunk area named by a 64-hex identifier in the folder
// of its first two digits. Of a name listed twice the best entry (as a
// restore would pick it: a plausible size first) is the object; `copies`
// keeps every entry of such names, best first.
struct ChunkIndex {
  std::map<std::string, CloudEntry> objects;
  std::map<std::string, std::vector<CloudEntry>> copies;
};

ErrorOr<ChunkIndex> list_chunk_index(const CloudLayout& layout, const ProgressSink& sink, std::string_view phase,
                                     ListingMode mode = ListingMode::Lenient);

// The sorted identifiers a manifest references (its shards and chunk lists
// included), or why they could not be read.
using ReferenceResult = ErrorOr<std::vector<std::string>>;

struct WalkResult {
  std::map<std::string, ReferenceResult> results;  // by manifest path text
  std::set<std::string> referenced;                // union of the lists
};

// Serve: manifests whose object kept its recorded modification time, and
// shards and chunk lists read before, come from the cache. Bypass: every
// manifest, shard and chunk list is read from the store (deletion planning
// and verification, where a manifest rewritten in place must not hide
// behind its old entry); what was read still updates the cache.
enum class CacheUse { Serve, Bypass };

WalkResult walk_manifest_references(const CloudLayout& layout, const BackupKey& key,
                                    const std::vector<ListedBackup>& backups, const ChunkIndex& index, RefCache& cache,
                                    const ProgressSink& sink, std::string_view phase, CacheUse use = CacheUse::Serve);

// A key folder's backups, chunk index and references, read so that another
// device backing up meanwhile shows no damage: after the reads the backups
// are listed again (up to `max_settle_rounds` times) and what changed is
// read again, what went is left out; the referenced objects the index lacks
// are looked for once more after the last read. Every manifest is read from
// the store; the cache is only updated. The rereads emit no progress.
inline constexpr std::size_t max_settle_rounds = 3;

struct KeyFolderWalk {
  std::vector<ListedBackup> backups;
  ChunkIndex index;
  WalkResult walk;
};

ErrorOr<KeyFolderWalk> walk_key_folder(const CloudLayout& layout, const BackupKey& key, RefCache& cache,
                                       const ProgressSink& sink, std::string_view phase, ListingMode mode);

}  // namespace corvane::cloud_maintenance
