#pragma once
// Where every object of a cloud backup lives on a store, and how folders are
// found on a store that addresses objects by handle and may hold several
// entries of one name: the oldest one counts. One layout serves one cloud
// operation (its worker threads included) and caches the folder handles it
// resolved, and the folders it found missing; the layouts of one run's
// phases may share that cache, and nothing of it outlives the run.

#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/error.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Folder handles by path, paths seen missing (the first missing segment of
// a walk), and folders made here, whose children are missing until made, for
// the layouts of one store.
struct CloudFolderCache {
  // Held for one look-up or change, never across a store call.
  std::mutex mutex;
  std::map<CloudPath, std::string> found;
  std::set<CloudPath> missing;
  std::set<CloudPath> made;
  // Folders a thread of this run is making and has not settled yet, and the
  // threads waiting for one. One maker per folder: two copies made within the
  // store's time granularity tie, and the maker that listed before the other
  // copy appeared keeps its own, so the run's files would part between them.
  std::set<CloudPath> making;
  std::size_t waiting = 0;
  std::condition_variable settled;
};

class CloudLayout {
 public:
  // A cache of its own when none is given.
  CloudLayout(CloudStore& store, std::string key_id, CloudClock& clock, std::shared_ptr<CloudFolderCache> folders = {});
  CloudLayout(const CloudLayout&) = delete;
  CloudLayout& operator=(const CloudLayout&) = delete;

  CloudStore& store() const { return store_; }
  CloudClock& clock() const { return clock_; }
  const std::string& key_id() const { return key_id_; }
  CloudFolderCache& folders() const { return *folders_; }
  const std::shared_ptr<CloudFolderCache>& shared_folders() const { return folders_; }

 private:
  CloudStore& store_;
  std::string key_id_;  // A-Z lower-cased
  CloudClock& clock_;
  std::shared_ptr<CloudFolderCache> folders_;
};

CloudLayout new_cloud_layout(CloudStore& store, std::string_view key_id, CloudClock& clock = system_cloud_clock(),
                             std::shared_ptr<CloudFolderCache> folders = {});

// The oldest of entries of one name: the smallest created time (none counts
// as the largest), then the smaller handle, then the one listed first.
const CloudEntry* oldest_entry(std::span<const CloudEntry> entries);

std::optional<std::string> folder_cache_get(const CloudLayout& layout, const CloudPath& path);
void folder_cache_put(const CloudLayout& layout, const CloudPath& path, const std::string& handle);
// Drops the path and everything cached below it, found or missing.
void folder_cache_invalidate(const CloudLayout& layout, const CloudPath& path);

// The folder's handle; none when a segment is missing and `create` is off.
// The root folder "crv2" is made on first use either way. A folder found is
// looked up once per cache; one found missing, or inside a folder made here,
// is made without looking for it again. Two creators of one folder converge:
// one that is not the oldest deletes its own.
ErrorOr<std::optional<std::string>> resolve_cloud_folder(const CloudLayout& layout, const CloudPath& path,
                                                         bool create);

// A missing folder, or one deleted under a cached handle ("notFound::"),
// lists as an empty last page.
ErrorOr<CloudPage> list_page_at_path(const CloudLayout& layout, const CloudPath& path,
                                     const std::optional<std::string>& page_token, std::uint32_t page_size);
ErrorOr<std::vector<CloudEntry>> list_folder_at_path(const CloudLayout& layout, const CloudPath& path);
ErrorOr<std::vector<CloudEntry>> list_folder_without_meta(const CloudLayout& layout, const CloudPath& path);

// The oldest file of that name in the folder, or none.
ErrorOr<std::optional<CloudEntry>> find_oldest_child(const CloudLayout& layout, const CloudPath& folder,
                                                     std::string_view name);

// Folder metadata: the folder's props where the store keeps them, else the
// compact JSON object in its "_meta" file.
ErrorOr<CloudProps> read_folder_meta(const CloudLayout& layout, const CloudEntry& entry);
ErrorOr<CloudProps> parse_meta_json(std::span<const std::uint8_t> bytes);
ErrorOr<std::string> encode_folder_meta(const CloudProps& meta);
ErrorOr<CloudProps> read_meta_at_path(const CloudLayout& layout, const CloudPath& path);
ErrorOr<void> write_folder_meta(const CloudLayout& layout, const CloudPath& path, const CloudPropsUpdate& updates);

ErrorOr<CloudEntry> put_file_at_path(const CloudLayout& layout, const CloudPath& path, const std::string& name,
                                     std::span<const std::uint8_t> bytes);

// Stores a new entry (never replacing) and retries transport failures
// ("http request failed", "failed to read response body") up to three
// uploads, 4 s and 8 s apart, taking an entry of the right size that did
// arrive as success. A store that answers success with an entry of another
// size kept less (or more) than it was given: "cloudShortWrite::…".
ErrorOr<CloudEntry> put_object_retrying(CloudStore& store, CloudClock& clock, const std::string& parent,
                                        const std::string& name, const FilledBody& body);

ErrorOr<void> store_chunk_object(const CloudLayout& layout, std::string_view chunk_id, const FilledBody& body);
ErrorOr<void> store_chunk_object(const CloudLayout& layout, std::string_view chunk_id,
                                 std::span<const std::uint8_t> bytes);

// Sizes a sealed chunk object can have: 28 bytes of seal around at most
// 4 MiB of content.
inline constexpr std::uint64_t min_chunk_object_size = 28;
inline constexpr std::uint64_t max_chunk_object_size = 4'194'332;

struct ChunkWant {
  std::string id;
  std::optional<std::uint64_t> expected_size;
};

// Every listed entry of each wanted chunk, best first: a plausible size
// (equal to the expected one where known), then entries listed without a
// size, then the rest; later-listed first among equals. A truncated copy
// left beside a good one thus never hides it. Chunks not found are absent.
using ChunkLocations = std::map<std::string, std::vector<CloudEntry>>;
// Puts same-named entries, given in listing order, into that order.
void rank_chunk_copies(std::vector<CloudEntry>& entries, const std::optional<std::uint64_t>& expected = std::nullopt);
// The prefix folders are listed on up to `workers` threads at once.
ErrorOr<ChunkLocations> group_chunks_by_prefix(const CloudLayout& layout, std::span<const ChunkWant> chunks,
                                               std::size_t workers = 1);
ErrorOr<ChunkLocations> group_chunks_by_prefix(const CloudLayout& layout, std::span<const std::string> chunk_ids,
                                               std::size_t workers = 1);

// Makes (or finds) the prefix folder of every given chunk. Upload workers
// making one folder at once could each keep their own copy when the store
// lists a new folder late, and readers look only in the oldest: so the
// folders are made before the workers start, each by one of up to `workers`
// threads, and only once all are made is each checked for another maker's
// copy. A folder another thread of the run is making is waited for, not
// made twice. The first failure, once the threads have ended.
ErrorOr<void> prepare_chunk_folders(const CloudLayout& layout, std::span<const std::string> chunk_ids,
                                    std::size_t workers = 1);

ErrorOr<void> ensure_key_folder(const CloudLayout& layout, std::string_view device_id, std::string_view device_name);
ErrorOr<void> add_key_folder_bytes(const CloudLayout& layout, std::int64_t delta);

struct RevocationRecord {
  std::string name;  // "k-…" or "d-…"
  CloudProps props;
};
// The key's record, else the device's, else none.
ErrorOr<std::optional<RevocationRecord>> find_revocation(const CloudLayout& layout, std::string_view device_id);

}  // namespace corvane
