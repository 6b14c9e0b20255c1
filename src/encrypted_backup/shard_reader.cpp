/*
 * Turns the plaintext JSON of manifest shards and chunk lists back into records and chunk IDs, and
 * looks up records of an earlier snapshot by path. The body readers collect fields while
 * read_json_object walks the text, and the parse functions then compare the result with the backup
 * ID and reference that led to it. load_manifest_shards comes first: it parses each shard once for
 * key ranges and pack extents, then drops the records. find_previous_record maps a path to a range
 * and fetches that shard again unless it is cached, and expand_chunk_lists resolves a record's
 * lists through the same source and key.
 */
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/record_paths.hpp"

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest_readers.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace corvane::encrypted_backup {

namespace {

// Collects one shard body into public fields. seen_ has a bit per required key, so finish can tell
// a missing key from one whose value is zero or empty.
class ShardBodyReader : public ObjectReader {
 public:
  // The callback captures `this`, so an instance has to stay where it was built; a copy or move
  // would keep appending to the old object's files.
  ShardBodyReader()
      : files_([this](FileRecord&& record) -> ErrorOr<void> {
          files.push_back(std::move(record));
          return {};
        }) {}
  Slot slot(std::string_view key) const override {
    if (key == "version" || key == "backup_id" || key == "depth" || key == "prefix") return Slot::Scalar;
    if (key == "files") return Slot::ObjectList;
    return Slot::Unknown;
  }
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override {
    // TRY leaves the method when the conversion fails, so a bit is set only once its value has
    // been stored.
    if (key == "version") version = TRY(json_u32(key, value)), seen_ |= 1;
    if (key == "backup_id") backup_id = TRY(json_string(key, value)), seen_ |= 2;
    if (key == "depth") depth = TRY(json_u32(key, value)), seen_ |= 4;
    if (key == "prefix") prefix = TRY(json_u32(key, value)), seen_ |= 8;
    return {};
  }
  // Marked when the list opens, not per item, so an empty files list still counts as present.
  void begin_list(std::string_view) override { seen_ |= 16; }
  ObjectReader* begin_object_item(std::string_view) override { return files_.begin(); }
  ErrorOr<void> end_object_item(std::string_view) override { return files_.end(); }
  ErrorOr<void> finish() override {
    static constexpr std::string_view names[] = {"version", "backup_id", "depth", "prefix", "files"};
    // Bit i belongs to names[i], so the array must keep the order of the masks above. If version,
    // backup_id and files were seen, seen_ is 1 + 2 + 16 = 19 and the error names depth, the first
    // gap.
    for (int i = 0; i < 5; ++i)
      if (!(seen_ & (1 << i))) return fail(missing_field(names[i]));
    return {};
  }

  std::uint32_t version = 0;
  std::string backup_id;
  std::uint32_t depth = 0;
  std::uint32_t prefix = 0;
  std::vector<FileRecord> files;

 private:
  FileListReader files_;
  int seen_ = 0;
};

// The same scheme for a chunk list body, with chunks on bit 4. IDs are taken as they come, in
// order; parse_chunk_list checks their form and number afterwards.
class ChunkListBodyReader : public ObjectReader {
 public:
  Slot slot(std::string_view key) const override {
    if (key == "version" || key == "backup_id") return Slot::Scalar;
    if (key == "chunks") return Slot::StringList;
    return Slot::Unknown;
  }
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override {
    if (key == "version") version = TRY(json_u32(key, value)), seen_ |= 1;
    if (key == "backup_id") backup_id = TRY(json_string(key, value)), seen_ |= 2;
    return {};
  }
  void begin_list(std::string_view) override { seen_ |= 4; }
  ErrorOr<void> string_item(std::string_view, std::string&& value) override {
    chunks.push_back(std::move(value));
    return {};
  }
  ErrorOr<void> finish() override {
    static constexpr std::string_view names[] = {"version", "backup_id", "chunks"};
    for (int i = 0; i < 3; ++i)
      if (!(seen_ & (1 << i))) return fail(missing_field(names[i]));
    return {};
  }

  std::uint32_t version = 0;
  std::string backup_id;
  std::vector<std::string> chunks;

 private:
  int seen_ = 0;
};

// Keeps, per pack ID, the furthest end of the packed records seen so far. Records at offset 0 with
// length 100 and at offset 100 with length 50 give that pack an extent of 150, in whichever order
// they arrive.
void add_pack_extent(std::map<std::string, std::uint64_t, std::less<>>& extents, const FileRecord& record) {
  if (!record.packed || record.chunks.size() != 1) return;
  std::uint64_t end = record.offset + record.length;
  // An unsigned sum that wraps comes out smaller than the offset. It is clamped to the maximum so
  // that an overflowing record cannot shrink the extent.
  if (end < record.offset) end = std::numeric_limits<std::uint64_t>::max();
  auto& extent = extents[record.chunks.front()];
  extent = std::max(extent, end);
}

}  // namespace

// Parses one shard and accepts it only if it agrees with its ShardRef and its records lie in range
// and in order. find_previous_record relies on that order for its binary search.
ErrorOr<std::vector<FileRecord>> parse_manifest_shard(std::span<const std::uint8_t> plaintext,
                                                      const std::string& backup_id, const ShardRef& reference) {
  auto shard_error = [&](std::string message) {
    return fail(codes::invalid_backup_manifest, fmt::format("manifest shard {}: {}", reference.id, message));
  };
  ShardBodyReader body;
  auto read = read_json_object(as_text(plaintext), body);
  if (!read) return shard_error("invalid JSON (" + read.error().text() + ")");
  // Compared before the other fields, so a shard of another backup gets its own error code instead
  // of the general manifest error.
  if (body.backup_id != backup_id)
    return fail(codes::backup_id_mismatch, fmt::format("manifest shard {} belongs to another backup", reference.id));
  if (body.version != 4 || body.depth != reference.depth || body.prefix != reference.prefix)
    return shard_error("does not match what the manifest says");
  if (body.files.size() != reference.count) return shard_error("has a different number of records than the manifest says");
  auto start = shard_range_start(reference.depth, reference.prefix);
  auto end = shard_range_end(reference.depth, reference.prefix);
  // Points into body.files, which the loop must therefore not resize or reorder.
  const std::string* previous = nullptr;
  for (const auto& record : body.files) {
    TRY(check_backup_path(record.path));
    // Chunk IDs are given either inline or through lists, not both, and a packed record cannot use
    // lists. The cap of 50000 equals max_chunk_lists on the writing side.
    if (!record.chunk_lists.empty()) {
      if (!record.chunks.empty() || record.chunk_lists.size() > 50000 || record.packed)
        return shard_error("has an invalid chunk list reference for " + record.path);
      for (const auto& id : record.chunk_lists)
        if (!is_chunk_id_text(id)) return shard_error("has an invalid chunk list ID for " + record.path);
    }
    // The range is half open: a key equal to start belongs here, one equal to end belongs to a
    // later range.
    std::uint64_t key = path_shard_key(record.path);
    if (key < start || key >= end) return shard_error("holds a path outside its range: " + record.path);
    // Strictly ascending by path text, not by shard key, which is how write_shard sorts. The
    // strict comparison also catches a path that appears twice.
    if (previous && !(*previous < record.path)) return shard_error("is not sorted or has duplicate paths");
    previous = &record.path;
  }
  TRY(check_record_paths(body.files));
  return std::move(body.files);
}

// Opens a sealed shard just to learn which chunks and lists it refers to. The sets remove
// duplicates and leave the IDs sorted, as ShardReferences promises.
ErrorOr<ShardReferences> open_manifest_shard(std::span<const std::uint8_t> sealed, const ShardRef& reference,
                                             const std::string& backup_id, const BackupKey& key) {
  auto plaintext = TRY(verify_chunk(sealed, key, reference.id));
  auto records = TRY(parse_manifest_shard(plaintext, backup_id, reference));
  std::set<std::string> chunks, lists;
  for (const auto& record : records) {
    for (const auto& id : record.chunks) {
      if (!is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
      chunks.insert(id);
    }
    // No check of the form here, because parse_manifest_shard has already rejected malformed list
    // IDs.
    lists.insert(record.chunk_lists.begin(), record.chunk_lists.end());
  }
  return ShardReferences{{chunks.begin(), chunks.end()}, {lists.begin(), lists.end()}};
}

ErrorOr<std::vector<std::string>> parse_chunk_list(std::span<const std::uint8_t> plaintext,
                                                   const std::string& backup_id, const std::string& list_id) {
  auto list_error = [&](std::string message) {
    return fail(codes::invalid_backup_manifest, fmt::format("chunk list {}: {}", list_id, message));
  };
  ChunkListBodyReader body;
  auto read = read_json_object(as_text(plaintext), body);
  if (!read) return list_error("invalid JSON (" + read.error().text() + ")");
  if (body.backup_id != backup_id)
    return fail(codes::backup_id_mismatch, fmt::format("chunk list {} belongs to another backup", list_id));
  // An empty list is refused, and 40000 is the chunk_list_size that write_shard cuts by.
  if (body.version != 4 || body.chunks.empty() || body.chunks.size() > 40000)
    return list_error("has an unsupported version or number of chunks");
  for (const auto& id : body.chunks)
    if (!is_chunk_id_text(id)) return list_error("has an invalid chunk ID");
  // The IDs keep their stored order and may repeat, since they spell out a file's content in
  // sequence.
  return std::move(body.chunks);
}

ErrorOr<std::vector<std::string>> open_chunk_list(std::span<const std::uint8_t> sealed, const std::string& list_id,
                                                  const std::string& backup_id, const BackupKey& key) {
  auto plaintext = TRY(verify_chunk(sealed, key, list_id));
  return parse_chunk_list(plaintext, backup_id, list_id);
}

// No value means that no packed record of the earlier snapshot names this pack, which differs from
// an extent of 0.
std::optional<std::uint64_t> PreviousManifestIndex::pack_extent(const std::string& pack_id) const {
  auto found = pack_extents_.find(pack_id);
  if (found == pack_extents_.end()) return std::nullopt;
  return found->second;
}

// Builds the index from either form of manifest. Reading all shards up front means a bad one fails
// the load, not a later lookup. These fetches do not count in fetches_.
ErrorOr<std::optional<PreviousManifestIndex>> load_manifest_shards(Manifest manifest, std::optional<ChunkSource> source,
                                                                  const BackupKey& key) {
  TRY(check_manifest_layout(manifest));
  PreviousManifestIndex index;
  if (!manifest.shards.empty()) {
    if (!source) return std::optional<PreviousManifestIndex>{};
    for (std::size_t i = 0; i < manifest.shards.size(); ++i) {
      const auto& shard = manifest.shards[i];
      auto plaintext = TRY(fetch_chunk(*source, shard.id, key));
      auto records = TRY(parse_manifest_shard(plaintext, manifest.backup_id, shard));
      for (const auto& record : records) add_pack_extent(index.pack_extents_, record);
      // Ranges follow the order of manifest.shards. find_previous_record bisects them by start, so
      // that order has to be ascending.
      index.ranges_.push_back({shard_range_start(shard.depth, shard.prefix), shard_range_end(shard.depth, shard.prefix), i});
    }
    // Moved only after the loop, which still fetches through source; manifest is likewise moved
    // last, below.
    index.source_ = std::move(source);
    index.key_ = key;
  } else {
    for (const auto& record : manifest.files) {
      add_pack_extent(index.pack_extents_, record);
      // If a path occurs twice, the later record replaces the earlier one.
      index.inline_files_.insert_or_assign(record.path, record);
    }
  }
  index.manifest_ = std::move(manifest);
  return std::optional<PreviousManifestIndex>(std::move(index));
}

// Returns a copy of the record, or an empty optional if the path is not in the snapshot; errors
// are left for fetching and parsing. The copy matters because a later lookup may evict the shard
// it came from.
ErrorOr<std::optional<FileRecord>> find_previous_record(PreviousManifestIndex& index, const std::string& path) {
  if (index.manifest_.shards.empty()) {
    auto found = index.inline_files_.find(path);
    if (found == index.inline_files_.end()) return std::optional<FileRecord>{};
    return std::optional<FileRecord>(found->second);
  }
  std::uint64_t key = path_shard_key(path);
  // Finds the first range that starts after the key, so the one before it is the only candidate.
  // With ranges [0,100) and [200,300), key 150 leads back to the first range, and the end check
  // below reports no record. Such gaps occur because the writer stores no shard for an empty
  // prefix.
  auto after = std::upper_bound(index.ranges_.begin(), index.ranges_.end(), key,
                                [](std::uint64_t k, const PreviousManifestIndex::Range& r) { return k < r.start; });
  if (after == index.ranges_.begin()) return std::optional<FileRecord>{};
  const auto& range = *std::prev(after);
  if (key >= range.end) return std::optional<FileRecord>{};
  auto cached = std::find_if(index.cache_.begin(), index.cache_.end(),
                             [&](const auto& entry) { return entry.first == range.shard; });
  if (cached == index.cache_.end()) {
    const auto& shard = index.manifest_.shards[range.shard];
    // Counted before the fetch, so a failed attempt counts too.
    ++index.fetches_;
    auto plaintext = TRY(fetch_chunk(*index.source_, shard.id, index.key_));
    auto records = TRY(parse_manifest_shard(plaintext, index.manifest_.backup_id, shard));
    // Eviction waits until the new shard has parsed, so a failed lookup leaves the cache as it
    // was. The entry fetched longest ago goes first; a hit does not renew an entry.
    if (index.cache_.size() >= shard_cache_size) index.cache_.pop_front();
    index.cache_.emplace_back(range.shard, std::move(records));
    // Changing the deque invalidates iterators, so cached is set anew.
    cached = std::prev(index.cache_.end());
  }
  const auto& records = cached->second;
  auto found = std::lower_bound(records.begin(), records.end(), path,
                                [](const FileRecord& r, const std::string& p) { return r.path < p; });
  if (found == records.end() || found->path != path) return std::optional<FileRecord>{};
  return std::optional<FileRecord>(*found);
}

// Gives the record's full chunk ID sequence. Lists are joined in the record's order, which is the
// order of the file's content, and are fetched anew on each call because the cache holds only
// shards.
ErrorOr<std::vector<std::string>> expand_chunk_lists(PreviousManifestIndex& index, const FileRecord& record) {
  if (record.chunk_lists.empty()) return record.chunks;
  if (index.manifest_.shards.empty()) return fail(codes::invalid_backup_manifest, "a single manifest must not have chunk lists");
  std::vector<std::string> ids;
  for (const auto& list_id : record.chunk_lists) {
    auto plaintext = TRY(fetch_chunk(*index.source_, list_id, index.key_));
    auto listed = TRY(parse_chunk_list(plaintext, index.manifest_.backup_id, list_id));
    std::move(listed.begin(), listed.end(), std::back_inserter(ids));
  }
  return ids;
}

}  // namespace corvane::encrypted_backup
