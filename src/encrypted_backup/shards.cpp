/*
 * Collects file records as JSON lines and turns them into either one sorted record list or a set
 * of stored shards. manifest_builder_add_file appends to held until the memory allowance would be
 * reached; spill then moves the lines into a ManifestSpool, and later records go straight there.
 * manifest_builder_finish closes the spool and walks the key space from the top, halving a range
 * until its estimated size fits the target. write_shard stores each resulting range, with its
 * chunk lists first, and appends a ShardRef. Size estimates made on adding drive the splitting, so
 * they have to match the text a shard will hold.
 */
#include "encrypted_backup/shards.hpp"

#include "base/errno_text.hpp"
#include "base/file_stream.hpp"
#include "base/hex.hpp"
#include "core/temp_folders.hpp"
#include "encrypted_backup/record_json.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace {

// The order that parse_manifest_shard demands when it reads a shard back.
bool path_less(const FileRecord& a, const FileRecord& b) { return a.path < b.path; }

// Rounds up: 90000 IDs in lists of 40000 give 129999 / 40000 = 3, and no IDs give 0.
std::uint64_t list_count(std::size_t ids, std::size_t list_size) { return (ids + list_size - 1) / list_size; }

// Takes the top 8 bits of a 32-bit key, so 0x12345678 lands in bucket 0x12, which is 18. Each
// bucket is thus one key range of depth 8.
int bucket_of(std::string_view path) { return static_cast<int>(path_shard_key(path) >> 24); }

ErrorOr<std::string> random_hex(std::size_t bytes) {
  Bytes random(bytes);
  TRY(fill_random(random));
  return base::hex_encode(random);
}

}  // namespace

// Writers are closed before the folder is removed. A removal error is dropped, as a destructor has
// no way to report it.
ManifestSpool::~ManifestSpool() {
  for (auto*& writer : writers_)
    if (writer) std::fclose(writer), writer = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path ManifestSpool::bucket_path(int bucket) const {
  return folder_ / fmt::format("b{:03}.jsonl", bucket);
}

// Appends one line and adds to the bucket's totals, from which split_manifest_shards decides
// without reading files. The total takes the estimate, not the line's length, as a long record
// shrinks once its IDs move to lists.
ErrorOr<void> ManifestSpool::write(int bucket, std::string_view line, std::uint64_t estimate) {
  auto& writer = writers_[static_cast<std::size_t>(bucket)];
  // Files are opened on first use, so an empty bucket has none. The small buffer limits all 256
  // writers to 1 MiB together, and setvbuf has to come before the first write.
  if (!writer) {
    writer = std::fopen(bucket_path(bucket).c_str(), "abe");
    if (!writer) return fail_without_code("failed to write a temporary manifest file: " + base::errno_text());
    // 256 of them are open at once, beside the list of a project of very many files.
    std::setvbuf(writer, nullptr, _IOFBF, 4096);
  }
  if (std::fwrite(line.data(), 1, line.size(), writer) != line.size() || std::fputc('\n', writer) == EOF)
    return fail_without_code("failed to write a temporary manifest file: " + base::errno_text());
  sizes[static_cast<std::size_t>(bucket)] += estimate;
  counts[static_cast<std::size_t>(bucket)] += 1;
  return {};
}

// Has to run before buckets are read, or lines still in the buffers would be missed. It goes on
// after a failure so that each writer is closed, and reports the first error.
ErrorOr<void> ManifestSpool::flush_and_close() {
  std::optional<Error> failure;
  for (auto*& writer : writers_) {
    if (!writer) continue;
    if (std::fflush(writer) != 0 && !failure) failure = Error::without_code("failed to write a temporary manifest file: " + base::errno_text());
    std::fclose(writer);
    writer = nullptr;
  }
  if (failure) return fail(*failure);
  return {};
}

// Predicts the bytes a record takes in a shard, plus one for its separator. Up to 1000 chunk IDs
// stay inline, so the caller's length already holds.
std::uint64_t estimate_record_size(const FileRecord& record, std::uint64_t text_length_plus_one) {
  if (record.chunks.size() <= inline_chunk_ids) return text_length_plus_one;
  FileRecord copy{record.path, record.length, {}, {}, record.packed, record.offset, record.hash};
  // Filler IDs of the right length are enough, since only the size counts. A record with 90000
  // chunks is measured with 3 list IDs.
  copy.chunk_lists.assign(list_count(record.chunks.size(), chunk_list_size), std::string(chunk_id_length, '0'));
  std::string text;
  serialize_file_record(copy, text);
  return text.size() + 1;
}

namespace {

// Every held line with its record read back; they are this builder's own
// text, so a line that does not read is a fault of the builder.
template <typename Visit>
ErrorOr<void> for_each_held(std::string_view held, const Visit& visit) {
  // The views point into the held text, so visit must not change it. Without a final line break
  // find returns npos, substr takes the rest, and the min keeps remove_prefix within bounds.
  while (!held.empty()) {
    auto end = held.find('\n');
    auto line = held.substr(0, end);
    auto record = parse_file_record(line);
    if (!record) return fail_without_code("failed to hold a manifest record: " + record.error().text());
    TRY(visit(line, std::move(*record)));
    held.remove_prefix(std::min(held.size(), line.size() + 1));
  }
  return {};
}

// Moves the held lines into a new spool. The builder changes only after all lines are written, so
// a failure leaves held intact and spool unset.
ErrorOr<void> spill(ManifestBuilder& builder) {
  auto temp = system_temp_folder();
  if (!temp) return fail_without_code("failed to create a temporary manifest folder: " + temp.error().message());
  auto suffix = random_hex(8);
  if (!suffix) return fail_without_code("failed to create a temporary manifest folder: " + suffix.error().text());
  auto folder = *temp / fmt::format("corvane-manifest-spool-{}-{}", ::getpid(), *suffix);
  // mkdir fails if the name exists, so the spool, which deletes its folder when destroyed, only
  // takes over a folder created here.
  if (::mkdir(folder.c_str(), 0777) != 0) return fail_without_code("failed to create a temporary manifest folder: " + base::errno_text());
  auto spool = std::make_unique<ManifestSpool>(folder);
  // The spool removes itself on failure.
  TRY(for_each_held(builder.held, [&](std::string_view line, FileRecord record) {
    return spool->write(bucket_of(record.path), line, estimate_record_size(record, line.size() + 1));
  }));
  // Swapping with an empty string gives the reserved memory back; clear() would keep the capacity.
  std::string().swap(builder.held);
  builder.spool = std::move(spool);
  return {};
}

}  // namespace

// A lower bound, because escapes, longer numbers and chunk IDs only add to it. A path of 20 bytes
// counts 55.
std::uint64_t least_record_text(std::size_t path_length) {
  // {"path":"","length":0,"chunks":[]} and its line break.
  return 35 + path_length;
}

// Uses the same strict comparison as manifest_builder_add_file. With 8000000 bytes held and 400000
// to come, 8400000 is over the allowance of 8388608, so it spills now. least_text must not be too
// high, or a builder that would have fitted spills needlessly.
ErrorOr<void> manifest_builder_expect(ManifestBuilder& builder, std::uint64_t least_text) {
  if (builder.spool || builder.memory_bytes + least_text < builder.memory_allowance) return {};
  return spill(builder);
}

ErrorOr<void> manifest_builder_add_file(ManifestBuilder& builder, FileRecord record) {
  std::string text;
  serialize_file_record(record, text);
  auto length = text.size();
  auto estimate = estimate_record_size(record, length + 1);
  // Refused here, before the record is held or spooled. max_record_estimate is max_shard_text less
  // shard_envelope, 4194304 - 256 = 4194048, which leaves a record alone in its shard room for the
  // surrounding JSON.
  if (estimate > max_record_estimate || list_count(record.chunks.size(), chunk_list_size) > max_chunk_lists)
    return fail(codes::backup_file_too_large, record.path);
  if (!builder.spool && builder.memory_bytes + length + 1 < builder.memory_allowance) {
    // Reserved whole at once: its pages are only taken as the text fills
    // them, and there is never a second copy of it while it grows.
    if (builder.held.capacity() < builder.memory_allowance) builder.held.reserve(builder.memory_allowance);
    builder.memory_bytes += length + 1;
    builder.held += text;
    builder.held.push_back('\n');
    return {};
  }
  // The first record that does not fit sends the held ones to the spool and then follows them.
  // From then on memory_bytes is no longer consulted.
  if (!builder.spool) TRY(spill(builder));
  // The line keeps all its chunk IDs; lists are formed only in write_shard.
  return builder.spool->write(bucket_of(record.path), text, estimate);
}

ErrorOr<std::vector<EstimatedRecord>> read_spool_bucket(const ManifestSpool& spool, int bucket) {
  std::vector<EstimatedRecord> records;
  auto path = spool.bucket_path(bucket);
  std::error_code ec;
  // No file means no record fell into this bucket, which is not an error.
  if (!std::filesystem::exists(path, ec)) return records;
  base::InputFile in(path);
  if (!in) return fail_without_code("failed to read a temporary manifest file: " + base::errno_text());
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only on a line without a break. Counting the break just
    // where it exists repeats the estimate made when the record was added.
    bool had_newline = !in.eof();
    auto record = parse_file_record(line);
    if (!record) return fail_without_code("failed to read a temporary manifest file: " + record.error().text());
    auto estimate = estimate_record_size(*record, line.size() + (had_newline ? 1 : 0));
    records.push_back({std::move(*record), estimate});
  }
  // The loop ends both at the end of the file and on a read error; bad() tells them apart.
  if (in.bad()) return fail_without_code("failed to read a temporary manifest file: " + base::errno_text());
  return records;
}

// The chunk's ID is derived from this text, so the same IDs must always give the same bytes. A
// change in key order or spacing would keep unchanged lists from being reused.
std::string chunk_list_body_json(const std::string& backup_id, std::span<const std::string> chunks) {
  std::string out = "{\"version\":4,\"backup_id\":";
  base::append_json_string(out, backup_id);
  out += ",\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) out.push_back(',');
    base::append_json_string(out, chunks[i]);
  }
  out += "]}";
  return out;
}

// Writes the keys that ShardBodyReader requires. Records must already be sorted and have their
// lists formed.
std::string shard_body_json(const std::string& backup_id, std::uint32_t depth, std::uint32_t prefix,
                            const std::vector<EstimatedRecord>& records) {
  std::string out = "{\"version\":4,\"backup_id\":";
  base::append_json_string(out, backup_id);
  out += fmt::format(",\"depth\":{},\"prefix\":{},\"files\":[", depth, prefix);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    serialize_file_record(records[i].record, out);
  }
  out += "]}";
  return out;
}

// Stores the text under its own ID, or only counts it as reused if chunk_present already knows
// that ID. key, sink and counters must be set; chunk_present may be empty.
ErrorOr<std::string> store_manifest_chunk(const ChunkStoreContext& context, std::string_view plaintext) {
  auto id = chunk_id(*context.key, as_bytes(plaintext));
  if (context.chunk_present && context.chunk_present(id)) {
    ++context.counters->reused;
    return id;
  }
  TRY(store_chunk_with_id(*context.sink, id, as_bytes(plaintext), context.referenced, *context.counters));
  return id;
}

// Needs at least one record, which both callers ensure by returning early on an empty range.
ErrorOr<void> write_shard(const ChunkStoreContext& context, std::vector<EstimatedRecord> records, std::uint32_t depth,
                          std::uint32_t prefix, std::vector<ShardRef>& shards) {
  std::sort(records.begin(), records.end(),
            [](const EstimatedRecord& a, const EstimatedRecord& b) { return path_less(a.record, b.record); });
  for (auto& [record, estimate] : records) {
    if (record.chunks.size() <= inline_chunk_ids) continue;
    std::span<const std::string> ids(record.chunks);
    // Lists are stored first because the shard body has to contain their IDs. 90000 IDs become
    // runs of 40000, 40000 and 10000.
    for (std::size_t start = 0; start < ids.size(); start += chunk_list_size) {
      auto run = ids.subspan(start, std::min(chunk_list_size, ids.size() - start));
      record.chunk_lists.push_back(TRY(store_manifest_chunk(context, chunk_list_body_json(context.backup_id, run))));
    }
    // The reader rejects a record with both inline IDs and lists. Clearing waits until here
    // because ids still views this vector.
    record.chunks.clear();
  }
  auto body = shard_body_json(context.backup_id, depth, prefix, records);
  // Checks the real text, since a range can exceed the target when it has a single record or no
  // key bits left to split on.
  if (body.size() > max_shard_text) {
    const FileRecord* widest = &records.front().record;
    for (const auto& [record, estimate] : records)
      if (record.chunks.size() >= widest->chunks.size()) widest = &record;
    return fail(codes::backup_file_too_large, widest->path);
  }
  auto id = TRY(store_manifest_chunk(context, body));
  shards.push_back(ShardRef{std::move(id), depth, prefix, records.size()});
  return {};
}

// Splits records that share their first depth key bits, given as prefix. It stops when they fit,
// when one is left, or at depth 32, where the key has no further bit.
ErrorOr<void> split_records_in_memory(std::vector<EstimatedRecord> records, std::uint64_t target, std::uint32_t depth,
                                      std::uint32_t prefix, const ChunkStoreContext& context,
                                      std::vector<ShardRef>& shards) {
  if (records.empty()) return {};
  std::uint64_t sum = 0;
  for (const auto& record : records) sum += record.estimate;
  if (depth >= 32 || records.size() == 1 || sum + shard_envelope <= target)
    return write_shard(context, std::move(records), depth, prefix, shards);
  std::vector<EstimatedRecord> clear, set;
  for (auto& record : records) {
    // Depth 0 looks at the highest bit. At depth 8 the shift is 23, the first bit below those that
    // chose the bucket.
    bool bit = (path_shard_key(record.record.path) >> (31 - depth)) & 1u;
    (bit ? set : clear).push_back(std::move(record));
  }
  records.clear();
  // The clear half goes first, so shards are appended in ascending key order, as the reader's
  // search over ranges needs.
  TRY(split_records_in_memory(std::move(clear), target, depth + 1, prefix * 2, context, shards));
  return split_records_in_memory(std::move(set), target, depth + 1, prefix * 2 + 1, context, shards);
}

// Splits by whole buckets, using only the spool's totals, and reads files once a range is settled.
// depth must not exceed 8, or the shifts below would be negative.
ErrorOr<void> split_manifest_shards(const ManifestSpool& spool, std::uint64_t target, std::uint32_t depth,
                                    std::uint32_t prefix, const ChunkStoreContext& context,
                                    std::vector<ShardRef>& shards) {
  // At depth 3, prefix 5 covers buckets 160 up to but not including 192; depth 0 covers all 256.
  int first = static_cast<int>(prefix << (8 - depth));
  int last = static_cast<int>((prefix + 1) << (8 - depth));
  std::uint64_t size = 0, count = 0;
  for (int b = first; b < last; ++b) {
    size += spool.sizes[static_cast<std::size_t>(b)];
    count += spool.counts[static_cast<std::size_t>(b)];
  }
  if (count == 0) return {};
  // With the default target, estimates of up to 1048320 bytes fit beside the envelope of 256. A
  // lone record is written whatever its size, as splitting cannot help.
  if (size + shard_envelope <= target || count == 1) {
    std::vector<EstimatedRecord> records;
    for (int b = first; b < last; ++b) {
      auto bucket = TRY(read_spool_bucket(spool, b));
      std::move(bucket.begin(), bucket.end(), std::back_inserter(records));
    }
    return write_shard(context, std::move(records), depth, prefix, shards);
  }
  if (depth < 8) {
    TRY(split_manifest_shards(spool, target, depth + 1, prefix * 2, context, shards));
    return split_manifest_shards(spool, target, depth + 1, prefix * 2 + 1, context, shards);
  }
  // At depth 8 the range is the single bucket first, so only that file is loaded and split further
  // by the remaining key bits.
  auto records = TRY(read_spool_bucket(spool, first));
  return split_records_in_memory(std::move(records), target, 8, prefix, context, shards);
}

// A builder that never spilled returns its records sorted, with chunk IDs inline and nothing
// stored. One that spilled returns shards, even if they would fit into one.
ErrorOr<ManifestContent> manifest_builder_finish(ManifestBuilder builder, const ChunkStoreContext& context) {
  if (!builder.spool) {
    std::vector<FileRecord> records;
    records.reserve(static_cast<std::size_t>(std::count(builder.held.begin(), builder.held.end(), '\n')));
    TRY(for_each_held(builder.held, [&](std::string_view, FileRecord record) -> ErrorOr<void> {
      records.push_back(std::move(record));
      return {};
    }));
    // Frees the text before sorting, as the parsed records no longer need it.
    std::string().swap(builder.held);
    std::sort(records.begin(), records.end(), path_less);
    return ManifestContent{std::move(records)};
  }
  // Held locally so that the folder is removed on each way out, including the early returns of
  // TRY.
  auto spool = std::move(builder.spool);
  TRY(spool->flush_and_close());
  std::vector<ShardRef> shards;
  TRY(split_manifest_shards(*spool, builder.target, 0, 0, context, shards));
  return ManifestContent{std::move(shards)};
}

}  // namespace corvane::encrypted_backup
