/*
 * Follows a snapshot's manifest through its shards and chunk lists, gathering every identifier
 * they name with the sealed size where it can be told. The manifest's own records come first, then
 * those of each shard. Shards and lists are opened from the snapshot folder, else from the target.
 * One that opens from neither is noted as unavailable and the walk goes on, while a failed listing
 * or parse ends it.
 */
#include "cloud_backup/upload_references.hpp"

#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "encrypted_backup/snapshot_writer.hpp"

namespace corvane::cloud_backup {

namespace fs = std::filesystem;
namespace eb = encrypted_backup;

bool chunk_entry_present(const CloudEntry& entry, std::optional<std::uint64_t> expected_size) {
  if (entry.is_folder) return false;
  if (!entry.size) return true;
  if (*entry.size < min_chunk_object_size || *entry.size > max_chunk_object_size) return false;
  return !expected_size || *entry.size == *expected_size;
}

namespace {

class ReferenceWalk {
 public:
  ReferenceWalk(const CloudLayout& layout, const fs::path& folder, const std::string& backup_id, const BackupKey& key,
                const std::map<std::string, std::uint64_t>& local_sizes)
      : layout_(layout), folder_(folder), backup_id_(backup_id), key_(key), local_sizes_(local_sizes) {}

  ErrorOr<ManifestReferences> run() {
    auto sealed = TRY(eb::open_backup_directory(folder_));
    eb::Manifest manifest = TRY(eb::decode_backup_manifest(sealed, backup_id_, key_));
    TRY(add_records(manifest.files));
    for (const eb::ShardRef& shard : manifest.shards) {
      add(shard.id, std::nullopt);
      auto plaintext = TRY(fetch(shard.id));
      // The shard is already in unavailable; the objects its records name are then absent from the
      // result.
      if (!plaintext) continue;
      TRY(add_records(TRY(eb::parse_manifest_shard(*plaintext, backup_id_, shard))));
    }
    // Moves the result out of the member, so one walk object serves a single run.
    return std::move(found_);
  }

 private:
  void add(const std::string& id, std::optional<std::uint64_t> expected) {
    // The size of a file held in the folder takes precedence over one worked out from the record.
    if (auto local = local_sizes_.find(id); local != local_sizes_.end()) expected = local->second;
    auto [at, inserted] = found_.objects.emplace(id, expected);
    // An identifier can be named more than once: a later known size fills an unknown one, but a
    // known size is never replaced.
    if (!inserted && !at->second) at->second = expected;
  }

  ErrorOr<void> add_records(const std::vector<eb::FileRecord>& records) {
    for (const eb::FileRecord& record : records) {
      std::vector<std::string> ids = record.chunks;
      bool complete = true;
      for (const std::string& list_id : record.chunk_lists) {
        add(list_id, std::nullopt);
        auto plaintext = TRY(fetch(list_id));
        if (!plaintext) {
          complete = false;
          continue;
        }
        auto listed = TRY(eb::parse_chunk_list(*plaintext, backup_id_, list_id));
        ids.insert(ids.end(), listed.begin(), listed.end());
      }
      // A plain file's chunks are its 4 MiB slices, sealed as they are.
      std::uint64_t slices = (record.length + eb::file_chunk_size - 1) / eb::file_chunk_size;
      // Sizes are derived only when every list was read and the count matches the slices, since
      // position i must then stand for slice i. The match also keeps the subtraction below from
      // wrapping: i * file_chunk_size stays under the length.
      bool sized = !record.packed && complete && ids.size() == slices;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // For a length of 10,000,000 there are 3 slices: the first two hold 4,194,304 bytes, the
        // last 10,000,000 - 8,388,608 = 1,611,392, each plus min_sealed_chunk.
        std::optional<std::uint64_t> expected;
        if (sized)
          expected = std::min<std::uint64_t>(eb::file_chunk_size, record.length - i * eb::file_chunk_size) +
                     eb::min_sealed_chunk;
        add(ids[i], expected);
      }
    }
    return {};
  }

  // The plaintext of a shard or chunk list: from the folder, else from the
  // first copy on the target that opens; none when there is no such copy.
  ErrorOr<std::optional<Bytes>> fetch(const std::string& id) {
    // A folder copy that does not open is no error; the search falls through to the target.
    if (local_sizes_.contains(id))
      if (auto local = eb::fetch_chunk([&](const std::string& wanted) { return eb::read_directory_chunk(folder_, wanted); },
                                       id, key_))
        return std::optional<Bytes>(std::move(*local));
    std::string prefix = TRY(chunk_shard_prefix(id));
    // Identifiers sharing a prefix share one listing, kept for the whole walk.
    auto listed = listings_.find(prefix);
    if (listed == listings_.end())
      listed = listings_
                   .emplace(prefix, TRY(list_folder_at_path(layout_, cloud_path_push(chunks_folder_path(layout_.key_id()),
                                                                                      prefix))))
                   .first;
    for (const CloudEntry& entry : listed->second) {
      if (entry.name != id || !chunk_entry_present(entry, std::nullopt)) continue;
      auto bytes = layout_.store().get_file(entry.handle);
      if (!bytes) {
        // The object may have gone since the listing was taken, so the next copy of that name is
        // tried; other read errors end the walk.
        if (has_code(bytes.error(), codes::not_found)) continue;
        return fail(bytes.error());
      }
      if (auto plaintext = eb::verify_chunk(*bytes, key_, id)) return std::optional<Bytes>(std::move(*plaintext));
    }
    // The identifier stays in objects as well, because callers add it before fetching.
    found_.unavailable.insert(id);
    return std::optional<Bytes>();
  }

  const CloudLayout& layout_;
  const fs::path& folder_;
  const std::string& backup_id_;
  const BackupKey& key_;
  const std::map<std::string, std::uint64_t>& local_sizes_;
  std::map<std::string, std::vector<CloudEntry>> listings_;
  ManifestReferences found_;
};

}  // namespace

ErrorOr<ManifestReferences> collect_upload_references(const CloudLayout& layout, const fs::path& snapshot_folder,
                                                      const std::string& backup_id, const BackupKey& key,
                                                      const std::map<std::string, std::uint64_t>& local_sizes) {
  return ReferenceWalk(layout, snapshot_folder, backup_id, key, local_sizes).run();
}

}  // namespace corvane::cloud_backup
