// The manifest builder: when it spills, how it cuts shards and chunk lists,
// and that everything it stored reads back to the records it was given.

#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/shards.hpp"

#include "encrypted_backup_fixture.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <algorithm>
#include <map>

namespace corvane::encrypted_backup {
namespace {

const std::string backup_id = "ffeeddccbbaa99887766554433221100";

BackupKey test_key() {
  BackupKey key;
  key.fill(11);
  return key;
}

using namespace testing_support;

// Pads to 64 lower-case hex digits, the length of a chunk id: 10 gives 63 zeros and an "a".
// Different numbers give different ids.
std::string fake_id(std::size_t n) {
  auto text = fmt::format("{:064x}", n);
  return text;
}

// Ids count up from 0 in each record, so two records made here share their first ids. The size is
// set to the number of ids and stands for no real content.
FileRecord record_with_ids(std::string path, std::size_t ids) {
  FileRecord record{std::move(path), ids, {}, {}, false, 0, std::nullopt};
  for (std::size_t i = 0; i < ids; ++i) record.chunks.push_back(fake_id(i));
  return record;
}

// Gives "<ok>" for a success, so a check that expects an error fails with a readable text instead
// of reading an error that is not there.
template <typename T>
std::string error_of(const ErrorOr<T>& result) {
  return result ? std::string("<ok>") : result.error().text();
}

struct Finished {
  ManifestContent content;
  ChunkCounters counters;
};

// Takes the builder by value because finishing uses it up; callers move theirs in and must read
// what they need from it, such as the spool's folder, beforehand. The context only points at the
// key, the sink and the counters, so all three have to outlive the finishing call. Without a
// present function no chunk is declared as already stored.
Finished finish(ManifestBuilder builder, MemorySink& sink, const BackupKey& key, ChunkPresent present = {}) {
  Finished out;
  ChunkStoreContext context{backup_id, &key, &sink, std::move(present), nullptr, &out.counters};
  auto content = manifest_builder_finish(std::move(builder), context);
  EXPECT_TRUE(content) << content.error();
  out.content = std::move(*content);
  return out;
}

// Every record of a sharded snapshot, chunk lists expanded, in shard order.
std::vector<FileRecord> read_back(const std::vector<ShardRef>& shards, MemorySink& sink) {
  std::vector<FileRecord> records;
  for (const auto& shard : shards) {
    // The sink holds the bodies unsealed, so they are parsed directly, without a key. The shard
    // reference is passed along because the parser compares the body with it.
    auto parsed = parse_manifest_shard(sink.chunks.at(shard.id), backup_id, shard);
    EXPECT_TRUE(parsed) << parsed.error();
    for (auto& record : *parsed) {
      // Lists are joined in the order the record names them, since that is the order of the file's
      // chunks. Clearing them afterwards makes the record equal to the one first given.
      for (const auto& list : record.chunk_lists) {
        auto ids = parse_chunk_list(sink.chunks.at(list), backup_id, list).value();
        record.chunks.insert(record.chunks.end(), ids.begin(), ids.end());
      }
      record.chunk_lists.clear();
      records.push_back(std::move(record));
    }
  }
  return records;
}

TEST(EncryptedBackupShardsTest, EmptySnapshotStaysInline) {
  MemorySink sink;
  auto done = finish(ManifestBuilder{}, sink, test_key());
  // std::get throws if the content holds shards, so this also proves that the records stayed
  // inline.
  EXPECT_TRUE(std::get<std::vector<FileRecord>>(done.content).empty());
  EXPECT_TRUE(sink.chunks.empty());
}

TEST(EncryptedBackupShardsTest, SpillsWhenTheAllowanceIsReached) {
  // Each record's text is 1023 bytes, 1024 counted.
  auto sized = [](std::size_t n, std::size_t text_length) {
    FileRecord record{fmt::format("f{:08}", n), 0, {}, {}, false, 0, std::nullopt};
    std::string text;
    serialize_file_record(record, text);
    // Each "x" adds one byte to the serialized text, so the padding reaches the asked length
    // exactly. The length must not be below that of the bare record, or the unsigned subtraction
    // wraps around.
    record.path += std::string(text_length - text.size(), 'x');
    return record;
  };
  ManifestBuilder builder;
  for (std::size_t i = 0; i < 8191; ++i) ASSERT_TRUE(manifest_builder_add_file(builder, sized(i, 1023)));
  // 8191 × 1024 is 8,387,584, and this record counts 1023 more: one byte short of 8 MiB. The next
  // one, counted as 61 bytes, crosses that line.
  ASSERT_TRUE(manifest_builder_add_file(builder, sized(8191, 1022)));  // 8,388,607 in all
  EXPECT_FALSE(builder.spool);
  ASSERT_TRUE(manifest_builder_add_file(builder, sized(8192, 60)));
  ASSERT_TRUE(builder.spool);
  // Read now, because the spool leaves with the builder when it is moved into finish; afterwards
  // the folder must be gone from the disk.
  auto folder = builder.spool->folder();
  EXPECT_TRUE(builder.held.empty());
  MemorySink sink;
  auto done = finish(std::move(builder), sink, test_key());
  EXPECT_FALSE(std::filesystem::exists(folder));
  const auto& shards = std::get<std::vector<ShardRef>>(done.content);
  EXPECT_GT(shards.size(), 4u);
  EXPECT_EQ(read_back(shards, sink).size(), 8193u);
}

TEST(EncryptedBackupShardsTest, HeldRecordsComeBackAsGiven) {
  // Held as their text until the end: every field and every path that needs
  // escaping, a line break in a name included, must read back unchanged.
  std::vector<FileRecord> given{
      {"plain.txt", 5, {fake_id(1)}, {}, false, 0, std::nullopt},
      {"line\nbreak/and\ttab", 7, {fake_id(2)}, {}, true, 4096, fake_id(3)},
      {"quote\"and\\back\\slash", 0, {}, {}, false, 0, std::nullopt},
      {"\x01" "control/\u00e9t\u00e9/\U0001F600.png", 9, {fake_id(4)}, {}, true, 0, fake_id(5)},
      record_with_ids("many/chunks.bin", 2500),
  };
  ManifestBuilder builder;
  // The loop copies each record, since the originals are needed for the comparison.
  for (auto record : given) ASSERT_TRUE(manifest_builder_add_file(builder, std::move(record)));
  ASSERT_FALSE(builder.spool);
  MemorySink sink;
  auto records = std::get<std::vector<FileRecord>>(finish(std::move(builder), sink, test_key()).content);
  // Inline records come back sorted by path, not in the order they were added.
  std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // This covers the record of 2500 ids too: inline it keeps them all in place, while in a shard
  // more than 1000 ids move to a chunk list.
  EXPECT_EQ(records, given);
  EXPECT_TRUE(sink.chunks.empty());
}

TEST(EncryptedBackupShardsTest, ABuilderBoundToSpillSpillsAtOnceToTheSameShards) {
  std::vector<FileRecord> given;
  std::uint64_t least = 0;
  for (std::size_t i = 0; i < 60; ++i) {
    given.push_back({fmt::format("docs/{:02}/page.xml", i), i, {fake_id(i)}, {}, true, i * 8, fake_id(i + 100)});
    // Sums the least text each record can have, judged by the length of its path alone. The real
    // texts are longer, so with this sum as the allowance the builder spills in the end even when
    // it was told nothing.
    least += least_record_text(given.back().path.size());
  }
  // Builds the same records from scratch, optionally announcing their least size first. The
  // announcement may only change when the builder spills, not which shards come out.
  auto built = [&](std::optional<std::uint64_t> told) {
    ManifestBuilder builder;
    builder.memory_allowance = least;
    builder.target = 2000;
    if (told) {
      EXPECT_TRUE(manifest_builder_expect(builder, *told));
      // Reaching the allowance is enough: least - 1 leaves the builder in memory, least spills it
      // before the first record arrives.
      EXPECT_EQ(builder.spool != nullptr, *told >= least) << *told;
    }
    for (auto record : given) EXPECT_TRUE(manifest_builder_add_file(builder, std::move(record)));
    EXPECT_TRUE(builder.spool);  // every record's text is longer than the least
    MemorySink sink;
    return std::get<std::vector<ShardRef>>(finish(std::move(builder), sink, test_key()).content);
  };
  auto plain = built(std::nullopt);
  // With a single shard the comparison below would say nothing about where the cuts fall.
  EXPECT_GT(plain.size(), 1u);
  for (std::uint64_t told : {least - 1, least, least * 2}) EXPECT_EQ(built(told), plain) << told;

  // Records already held go to the spool with it.
  ManifestBuilder builder;
  builder.memory_allowance = least;
  ASSERT_TRUE(manifest_builder_add_file(builder, given[0]));
  // What is announced counts on top of what is held. On a fresh builder least - 1 does not spill,
  // as the loop above shows; with one record already held it does.
  ASSERT_TRUE(manifest_builder_expect(builder, least - 1));
  ASSERT_TRUE(builder.spool);
  EXPECT_TRUE(builder.held.empty());
  MemorySink sink;
  auto shards = std::get<std::vector<ShardRef>>(finish(std::move(builder), sink, test_key()).content);
  EXPECT_EQ(read_back(shards, sink), std::vector<FileRecord>{given[0]});
}

TEST(EncryptedBackupShardsTest, ChunkListsInsideShards) {
  ManifestBuilder builder;
  builder.memory_allowance = 1;  // spill at once
  // Both limits from either side: 1000 ids stay in the record, 1001 go to one list, and 40001 need
  // two lists, of 40000 and 1.
  for (auto [path, ids] : {std::pair<const char*, std::size_t>{"exact", 1000}, {"over", 1001}, {"two", 40001}})
    ASSERT_TRUE(manifest_builder_add_file(builder, record_with_ids(path, ids)));
  MemorySink sink;
  auto done = finish(std::move(builder), sink, test_key());
  const auto& shards = std::get<std::vector<ShardRef>>(done.content);
  // The 41,002 ids of "over" and "two" sit in lists of their own and the shard holds only
  // references to them, so everything fits in one shard of depth 0.
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0].depth, 0u);
  auto records = parse_manifest_shard(sink.chunks.at(shards[0].id), backup_id, shards[0]).value();
  std::map<std::string, FileRecord> by_path;
  for (auto& record : records) by_path[record.path] = record;
  EXPECT_EQ(by_path["exact"].chunks.size(), 1000u);
  EXPECT_TRUE(by_path["exact"].chunk_lists.empty());
  EXPECT_TRUE(by_path["over"].chunks.empty());
  ASSERT_EQ(by_path["over"].chunk_lists.size(), 1u);
  // The last argument is only the name that error messages give the list, so any text will do.
  EXPECT_EQ(parse_chunk_list(sink.chunks.at(by_path["over"].chunk_lists[0]), backup_id, "l").value().size(), 1001u);
  ASSERT_EQ(by_path["two"].chunk_lists.size(), 2u);
  EXPECT_EQ(parse_chunk_list(sink.chunks.at(by_path["two"].chunk_lists[1]), backup_id, "l").value().size(), 1u);
  EXPECT_EQ(done.counters.stored, 4u);  // three lists and the shard
}

TEST(EncryptedBackupShardsTest, PresentChunksAreNotStoredAgain) {
  ManifestBuilder builder;
  builder.memory_allowance = 1;
  ASSERT_TRUE(manifest_builder_add_file(builder, record_with_ids("a", 2000)));
  MemorySink sink;
  auto done = finish(std::move(builder), sink, test_key(), [](const std::string&) { return true; });
  EXPECT_TRUE(sink.chunks.empty());
  // The 2000 ids make one chunk list, and the record makes one shard: two chunks, both reported as
  // present, so neither reaches the sink.
  EXPECT_EQ(done.counters.reused, 2u);
  EXPECT_EQ(done.counters.stored, 0u);
}

TEST(EncryptedBackupShardsTest, RefusesRecordsTooLarge) {
  ManifestBuilder builder;
  FileRecord huge{"huge", 0, {}, {}, false, 0, std::nullopt};
  // The ids alone are 70,000 × 64 = 4,480,000 characters, yet the record is accepted, because it
  // is measured by its references to two lists of 40,000 and 30,000 ids.
  huge.chunks.assign(70000, std::string(64, 'a'));
  ASSERT_TRUE(manifest_builder_add_file(builder, huge));  // two lists: small estimate
  // Only ids can move out to lists; a path counts at its full length. The record is refused when
  // it is added, not at the end, and the error names the path.
  FileRecord text_heavy{std::string(4194100, 'p'), 0, {}, {}, false, 0, std::nullopt};
  EXPECT_EQ(testkit::error_of(manifest_builder_add_file(builder, text_heavy)),
            "backupFileTooLarge::" + text_heavy.path);
}

TEST(EncryptedBackupShardsTest, TwoHundredThousandRecordsReadBackIdentically) {
  ManifestBuilder builder;
  std::vector<FileRecord> given;
  for (std::size_t i = 0; i < 200000; ++i) {
    // Sixteen files in a row share one pack, each in a slot of 4096 bytes, and sizes run from 1 to
    // 4096, so none reaches into the next slot. For i = 17 that is pack fake_id(1), offset 4096,
    // size 18. The running number keeps every path unique.
    FileRecord record{fmt::format("assets/{:03}/file-{:06}.png", i % 997, i), i % 4096 + 1, {fake_id(i / 16)}, {},
                      true, (i % 16) * 4096, fake_id(i + 1000000)};
    given.push_back(record);
    ASSERT_TRUE(manifest_builder_add_file(builder, std::move(record)));
  }
  // Spilled with the default allowance: two ids of 64 characters per record already come to 25.6
  // million bytes.
  ASSERT_TRUE(builder.spool);
  MemorySink sink;
  auto done = finish(std::move(builder), sink, test_key());
  const auto& shards = std::get<std::vector<ShardRef>>(done.content);
  Manifest manifest;
  manifest.version = 4;
  manifest.backup_id = backup_id;
  manifest.shards = shards;
  ASSERT_TRUE(check_manifest_layout(manifest));
  auto records = read_back(shards, sink);
  auto by_path = [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; };
  // Shards are ordered by ranges of the path's key, not by path, so both sides are sorted before
  // they are compared. Unique paths leave only one possible order.
  std::sort(records.begin(), records.end(), by_path);
  std::sort(given.begin(), given.end(), by_path);
  EXPECT_TRUE(records == given);
  // A shard's body may pass 1 MiB by at most 4 KiB, 1,052,672 bytes in all.
  for (const auto& shard : shards) EXPECT_LE(sink.chunks.at(shard.id).size(), 1048576u + 4096u);
}

TEST(EncryptedBackupShardReaderTest, ShardChecks) {
  const std::string id(64, 'c');
  // Writes a shard body with any header and any records, even wrong ones, since the builder itself
  // would not produce them in that form.
  auto body = [&](std::string id_text, std::uint32_t version, std::uint32_t depth, std::uint32_t prefix,
                  const std::vector<FileRecord>& files) {
    std::vector<EstimatedRecord> records;
    for (const auto& file : files) records.push_back({file, 0});
    auto text = shard_body_json(id_text, depth, prefix, records);
    // The text replaced, "version":4 with its quotes, is 11 characters long.
    if (version != 4) text.replace(text.find("\"version\":4"), 11, fmt::format("\"version\":{}", version));
    return Bytes(text.begin(), text.end());
  };
  FileRecord a{"a", 1, {id}, {}, false, 0, std::nullopt};
  FileRecord b{"b", 1, {id}, {}, false, 0, std::nullopt};
  // Depth 0 and prefix 0 cover the whole key range; the last number is the count of records
  // expected.
  ShardRef whole{id, 0, 0, 2};
  auto parse = [&](const Bytes& bytes, const ShardRef& reference) {
    return parse_manifest_shard(bytes, backup_id, reference);
  };
  std::string prefix = "invalidBackupManifest::manifest shard " + id + ": ";
  // Version, depth, prefix and count are wrong here as well, yet the foreign backup id is what
  // gets reported, so it is checked first.
  EXPECT_EQ(error_of(parse(body(std::string(32, '0'), 3, 5, 5, {a}), whole)),
            "backupIdMismatch::manifest shard " + id + " belongs to another backup");
  EXPECT_EQ(error_of(parse(body(backup_id, 3, 0, 0, {a, b}), whole)), prefix + "does not match what the manifest says");
  EXPECT_EQ(error_of(parse(body(backup_id, 4, 0, 0, {a}), whole)),
            prefix + "has a different number of records than the manifest says");
  EXPECT_EQ(error_of(parse(body(backup_id, 4, 0, 0, {b, a}), whole)), prefix + "is not sorted or has duplicate paths");
  // Equal neighbours fail like swapped ones: paths must strictly ascend.
  EXPECT_EQ(error_of(parse(body(backup_id, 4, 0, 0, {a, a}), whole)), prefix + "is not sorted or has duplicate paths");
  FileRecord both{"c", 1, {}, {id}, true, 0, std::nullopt};  // lists on a packed file
  EXPECT_EQ(error_of(parse(body(backup_id, 4, 0, 0, {both}), {id, 0, 0, 1})),
            prefix + "has an invalid chunk list reference for c");
  // A path whose key has its top bit set does not belong to depth 1, prefix 0.
  std::string high = "x";
  for (int i = 0; path_shard_key(high) < 0x80000000u; ++i) high = fmt::format("x{}", i);
  FileRecord outside{high, 1, {id}, {}, false, 0, std::nullopt};
  // Body and reference agree on depth, prefix and count, so only the path's key is at fault. Depth
  // 1 halves the 32-bit range, and prefix 0 holds the keys below 0x80000000.
  EXPECT_EQ(error_of(parse(body(backup_id, 4, 1, 0, {outside}), {id, 1, 0, 1})),
            prefix + "holds a path outside its range: " + high);

  auto list = [&](std::size_t n) {
    std::vector<std::string> ids(n, std::string(64, 'D'));
    auto text = chunk_list_body_json(backup_id, ids);
    return parse_chunk_list(Bytes(text.begin(), text.end()), backup_id, "L");
  };
  EXPECT_EQ(error_of(list(0)), "invalidBackupManifest::chunk list L: has an unsupported version or number of chunks");
  EXPECT_EQ(error_of(list(40001)),
            "invalidBackupManifest::chunk list L: has an unsupported version or number of chunks");
  // The largest list that is accepted; 0 and 40001 fall just outside the range. Its ids are all
  // the same and in upper case, and neither is refused.
  EXPECT_EQ(list(40000).value().size(), 40000u);
}

TEST(EncryptedBackupShardReaderTest, PreviousIndexCachesFourShards) {
  auto key = test_key();
  ManifestBuilder builder;
  builder.memory_allowance = 1;
  builder.target = 300;  // about one record per shard
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(fmt::format("file-{}", i));
    ASSERT_TRUE(manifest_builder_add_file(builder, {paths.back(), 1, {fake_id(1)}, {}, true, 7, fake_id(2)}));
  }
  MemorySink sink;
  auto done = finish(std::move(builder), sink, key);
  Manifest manifest = build_manifest(done.content, backup_id);
  ASSERT_GE(manifest.shards.size(), 5u);
  // The index expects sealed chunks while the sink keeps plain bodies, so each one is sealed with
  // the same key when it is asked for.
  ChunkSource source = [&](const std::string& id) -> ErrorOr<Bytes> { return seal(sink.chunks.at(id), key); };
  // With no source there is no previous index to use, which is an empty result and not an error.
  EXPECT_EQ(load_manifest_shards(manifest, std::nullopt, key).value(), std::nullopt);
  auto index = std::move(*load_manifest_shards(manifest, source, key).value());
  // The extent is where the furthest file in the pack ends: offset 7 plus size 1.
  EXPECT_EQ(index.pack_extent(fake_id(1)), 8u);
  // One path of each of five different shards, then the first again.
  std::vector<std::string> picked;
  std::set<std::size_t> used;
  for (const auto& path : paths) {
    auto key_of = path_shard_key(path);
    for (std::size_t s = 0; s < manifest.shards.size(); ++s) {
      const auto& shard = manifest.shards[s];
      // Ranges are half open, so a key on a border belongs to the later shard. The insert comes
      // last in the condition: it runs only for the shard that matches, and it succeeds only for
      // the first path found there.
      if (key_of >= shard_range_start(shard.depth, shard.prefix) && key_of < shard_range_end(shard.depth, shard.prefix) &&
          used.insert(s).second)
        picked.push_back(path);
    }
    if (picked.size() == 5) break;
  }
  ASSERT_EQ(picked.size(), 5u);
  for (const auto& path : picked) EXPECT_TRUE(find_previous_record(index, path).value());
  EXPECT_EQ(index.shard_fetches(), 5u);
  // The shard fetched last is still cached, so the count stays at 5.
  EXPECT_TRUE(find_previous_record(index, picked[4]).value());
  EXPECT_EQ(index.shard_fetches(), 5u);
  // Four shards are kept, so the fifth fetch pushed out the first one, and reading it again costs
  // a sixth.
  EXPECT_TRUE(find_previous_record(index, picked[0]).value());
  EXPECT_EQ(index.shard_fetches(), 6u);
  // An unknown path yields an empty value, not an error, so a new file can be told from a failed
  // read.
  EXPECT_FALSE(find_previous_record(index, "not there").value());
}

}  // namespace
}  // namespace corvane::encrypted_backup
