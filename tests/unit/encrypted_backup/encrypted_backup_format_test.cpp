// The byte forms of the snapshot format: chunk IDs, the path rule, the
// compact record JSON, the strict reader and the manifest checks.

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

namespace corvane::encrypted_backup {
namespace {

BackupKey key_of(std::uint8_t fill) {
  BackupKey key;
  key.fill(fill);
  return key;
}

const std::string backup_id = "0123456789abcdef0123456789abcdef";
const std::string id_a(64, 'a');
const std::string id_b(64, 'b');

Bytes sealed_text(const std::string& text, const BackupKey& key) { return seal(as_bytes(text), key).value(); }

TEST(EncryptedBackupChunkIdTest, KeyedHashOfThePlaintext) {
  auto key = key_of(7);
  auto data = as_bytes("hello");
  EXPECT_EQ(chunk_id(key, data), chunk_id(key, data));
  EXPECT_NE(chunk_id(key, data), chunk_id(key_of(8), data));
  // HMAC-SHA-256 of the empty message under 32 zero bytes.
  EXPECT_EQ(chunk_id(key_of(0), {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(EncryptedBackupChunkIdTest, PathRule) {
  for (std::string_view ok : {"a", "a//b", "a/b/", "a/./b", "d/a b/c.txt", ".zarn/config.toml"})
    EXPECT_TRUE(check_backup_path(ok)) << ok;
  for (std::string_view bad : {"", "/a", "./a", "a/../b", "..", "a\\b", "a/.."}) {
    auto checked = check_backup_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), fmt::format("unsafeRestorePath::unsafe backup path: {}", bad));
  }
}

class CountingSink : public ChunkSink {
 public:
  ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t>, const ChunkIdSet*) override {
    return seen.insert(id).second;
  }
  std::set<std::string> seen;
};

TEST(EncryptedBackupChunkIdTest, StoreCountsNewAndReused) {
  CountingSink sink;
  ChunkCounters counters;
  auto key = key_of(1);
  auto first = store_chunk(sink, key, as_bytes("x"), nullptr, counters).value();
  auto second = store_chunk(sink, key, as_bytes("x"), nullptr, counters).value();
  EXPECT_EQ(first, second);
  EXPECT_EQ(counters.stored, 1u);
  EXPECT_EQ(counters.reused, 1u);
}

TEST(EncryptedBackupVerifyTest, SizeAuthenticationAndIdentity) {
  auto key = key_of(3);
  auto empty = seal({}, key).value();
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(verify_chunk(empty, key, chunk_id(key, {})));
  Bytes short_blob(27, 0);
  EXPECT_EQ(testkit::error_of(verify_chunk(short_blob, key, id_a)),
            "corruptBackupChunk::backup chunk " + id_a + " has an invalid size");
  Bytes huge(4194333, 0);
  EXPECT_EQ(testkit::error_of(verify_chunk(huge, key, id_a)),
            "corruptBackupChunk::backup chunk " + id_a + " has an invalid size");
  auto flipped = empty;
  flipped[15] ^= 1;
  EXPECT_EQ(testkit::error_of(verify_chunk(flipped, key, id_a)),
            "corruptBackupChunk::backup chunk " + id_a + " failed authentication");
  std::string upper = chunk_id(key, {});
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ChunkSource source = [&](const std::string&) -> ErrorOr<Bytes> { return empty; };
  EXPECT_EQ(testkit::error_of(fetch_chunk(source, upper, key)),
            "corruptBackupChunk::backup chunk " + upper + " does not match its ID");
  int reads = 0;
  ChunkSource counting = [&](const std::string&) -> ErrorOr<Bytes> {
    ++reads;
    return empty;
  };
  for (auto bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(testkit::error_of(fetch_chunk(counting, bad, key)), "invalidBackupManifest::invalid chunk ID");
  EXPECT_EQ(reads, 0);
}

TEST(EncryptedBackupManifestTest, CompactRecordBytes) {
  FileRecord plain{"d/a\"b\\c\n\x01/é", 5, {id_a}, {}, false, 0, std::nullopt};
  std::string out;
  serialize_file_record(plain, out);
  EXPECT_EQ(out, "{\"path\":\"d/a\\\"b\\\\c\\n\\u0001/é\",\"length\":5,\"chunks\":[\"" + id_a + "\"]}");

  FileRecord empty{"e", 0, {}, {}, false, 0, std::nullopt};
  out.clear();
  serialize_file_record(empty, out);
  EXPECT_EQ(out, "{\"path\":\"e\",\"length\":0,\"chunks\":[]}");

  FileRecord packed{"p", 3, {id_a}, {id_b}, true, 9, id_b};
  out.clear();
  serialize_file_record(packed, out);
  EXPECT_EQ(out, "{\"path\":\"p\",\"length\":3,\"chunk_lists\":[\"" + id_b + "\"],\"packed\":true,\"offset\":9,\"hash\":\"" +
                     id_b + "\"}");

  Manifest manifest = build_manifest(std::vector<FileRecord>{empty}, backup_id);
  EXPECT_EQ(manifest_json(manifest), "{\"version\":3,\"backup_id\":\"" + backup_id + "\",\"files\":[" + out.substr(0, 0) +
                                         "{\"path\":\"e\",\"length\":0,\"chunks\":[]}]}");
  Manifest sharded = build_manifest(std::vector<ShardRef>{{id_a, 1, 1, 2}}, backup_id);
  sharded.repository_id = "r";
  EXPECT_EQ(manifest_json(sharded), "{\"version\":4,\"backup_id\":\"" + backup_id +
                                        "\",\"repository_id\":\"r\",\"files\":[],\"shards\":[{\"id\":\"" + id_a +
                                        "\",\"depth\":1,\"prefix\":1,\"count\":2}]}");
}

TEST(EncryptedBackupManifestTest, SealedRoundTripWithRepository) {
  auto key = key_of(5);
  Manifest manifest = build_manifest(std::vector<FileRecord>{{"a", 0, {}, {}, false, 0, std::nullopt}}, backup_id);
  auto sealed = serialize_backup_manifest(manifest, RepositoryPair{"repo", std::nullopt}, key).value();
  EXPECT_EQ(manifest.repository_id, "repo");
  EXPECT_FALSE(manifest.head);
  auto decoded = decode_backup_manifest(sealed, backup_id, key).value();
  EXPECT_EQ(decoded, manifest);
  auto opened = open_sealed(sealed, key).value();
  auto text = as_text(opened);
  EXPECT_EQ(text.find("\"head\""), std::string_view::npos);

  EXPECT_EQ(testkit::error_of(decode_backup_manifest(sealed, backup_id, key_of(6))),
            "wrongBackupKey::backup manifest cannot be decrypted");
  auto upper = backup_id;
  upper[10] = 'A';
  EXPECT_EQ(testkit::error_of(decode_backup_manifest(sealed, upper, key)),
            "backupIdMismatch::key file and backup ID do not match");
}

TEST(EncryptedBackupManifestTest, VersionsAndParseErrors) {
  auto key = key_of(9);
  auto decode = [&](const std::string& text) { return decode_backup_manifest(sealed_text(text, key), backup_id, key); };
  EXPECT_EQ(testkit::error_of(decode("{\"version\":7,\"whatever\":[1,{}]}")),
            "newerBackupVersion::the backup was written by a newer version of Corvane");
  EXPECT_EQ(testkit::error_of(decode("{\"version\":0,\"backup_id\":\"" + backup_id + "\",\"files\":[]}")),
            "unsupportedBackupVersion::unsupported backup format");
  EXPECT_TRUE(testkit::error_of(decode("not json")).text().starts_with("invalidBackupManifest::invalid manifest: "));
  EXPECT_TRUE(testkit::error_of(decode("{\"version\":3,\"backup_id\":\"" + backup_id + "\",\"files\":[]} x")).text().starts_with(
      "invalidBackupManifest::invalid manifest: "));
  auto duplicate = decode("{\"version\":3,\"version\":3,\"backup_id\":\"" + backup_id + "\",\"files\":[]}");
  EXPECT_NE(testkit::error_of(duplicate).text().find("duplicate field `version`"),
            std::string::npos) << testkit::error_of(duplicate);
  auto missing = decode("{\"version\":4,\"backup_id\":\"" + backup_id + "\",\"shards\":[{\"id\":\"" + id_a +
                        "\",\"depth\":0,\"prefix\":0,\"count\":1}]}");
  EXPECT_NE(testkit::error_of(missing).text().find("missing field `files`"), std::string::npos) << testkit::error_of(missing);
  auto record_missing = decode("{\"version\":3,\"backup_id\":\"" + backup_id + "\",\"files\":[{\"path\":\"a\"}]}");
  EXPECT_NE(testkit::error_of(record_missing).text().find("missing field `length`"),
            std::string::npos) << testkit::error_of(record_missing);
  // Unknown keys are skipped, nulls are absent, missing shards read as none.
  auto lenient = decode("{\"extra\":{\"files\":[1]},\"version\":3,\"backup_id\":\"" + backup_id +
                        "\",\"head\":null,\"files\":[{\"path\":\"a\",\"length\":0,\"future\":[[]]}]}");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE(lenient->head);
  EXPECT_TRUE(lenient->shards.empty());
}

TEST(EncryptedBackupManifestTest, LargeManifestsBySize) {
  std::string padding(70'000'000, ' ');
  std::string v3 = "{\"version\":3,\"backup_id\":\"" + backup_id + "\",\"files\":[]" + padding + "}";
  EXPECT_TRUE(parse_backup_manifest(v3));
  std::string v4 = "{\"version\":4,\"backup_id\":\"" + backup_id + "\",\"files\":[]" + padding + "}";
  EXPECT_EQ(testkit::error_of(parse_backup_manifest(v4)),
            "invalidBackupManifest::sharded manifest exceeds supported size");
}

TEST(EncryptedBackupManifestTest, LayoutChecks) {
  auto sharded = [](std::vector<ShardRef> shards) {
    Manifest manifest;
    manifest.version = 4;
    manifest.backup_id = backup_id;
    manifest.shards = std::move(shards);
    return check_manifest_layout(manifest);
  };
  std::string upper_a(64, 'A');
  struct Case {
    std::vector<ShardRef> shards;
    std::string error;  // empty: passes
  } cases[] = {
      {{{id_a, 0, 0, 1}}, ""},
      {{{id_a, 0, 1, 1}}, "invalid range for shard " + id_a},
      {{{id_a, 1, 1, 1}, {id_b, 1, 0, 1}}, "shard " + id_b + " overlaps or is out of order"},
      {{{id_a, 2, 0, 1}, {id_b, 2, 3, 1}}, ""},
      {{{id_a, 32, 4294967295u, 1}}, ""},
      {{{id_a, 33, 0, 1}}, "invalid range for shard " + id_a},
      {{{id_a, 0, 0, 200000}}, ""},
      {{{id_a, 0, 0, 200001}}, "invalid record count for shard " + id_a},
      {{{id_a, 0, 0, 0}}, "invalid record count for shard " + id_a},
      {{{id_a, 1, 0, 1}, {upper_a, 1, 1, 1}}, ""},
      {{{id_a, 1, 0, 1}, {id_a, 1, 1, 1}}, "duplicate shard " + id_a},
      {{{"xyz", 0, 0, 1}}, "invalid shard ID"},
      {{}, "a sharded manifest has no shards"},
  };
  for (const auto& c : cases) {
    auto checked = sharded(c.shards);
    if (c.error.empty())
      EXPECT_TRUE(checked) << checked.error();
    else
      EXPECT_EQ(testkit::error_of(checked), "invalidBackupManifest::" + c.error);
  }
  Manifest v3;
  v3.version = 3;
  v3.files.push_back({"a", 0, {}, {id_a}, false, 0, std::nullopt});
  EXPECT_EQ(testkit::error_of(check_manifest_layout(v3)),
            "invalidBackupManifest::a version 3 manifest must not have chunk lists");
  Manifest v4_files;
  v4_files.version = 4;
  v4_files.files.push_back({"a", 0, {}, {}, false, 0, std::nullopt});
  v4_files.shards.push_back({id_a, 0, 0, 1});
  EXPECT_EQ(testkit::error_of(check_manifest_layout(v4_files)),
            "invalidBackupManifest::a sharded manifest must not list files directly");
}

// Records that clash would meet the file system's own refusals halfway
// through a restore; the manifest is refused when it is read instead.
TEST(EncryptedBackupManifestTest, RecordsARestoreCouldNotAllWriteAreRefusedOnReading) {
  auto key = key_of(4);
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // empty: reads
  } cases[] = {
      {{"a", "ab", "a b/c", ".zarn/config.toml", "d/e/f"}, ""},
      {{"a", "a/b"}, "path a/b lies inside the file a"},
      {{"d/a/b", "d/a"}, "path d/a/b lies inside the file d/a"},
      {{"dn/x", "dn//x"}, "invalid path dn//x"},
      {{"trail/"}, "invalid path trail/"},
      {{"a/./b"}, "invalid path a/./b"},
      // A NUL would end the path where the restore opens it, aiming at "a".
      {{std::string("a\0b", 3)}, "invalid path a\\0b"},
      {{"d/x", std::string("d/\0", 3)}, "invalid path d/\\0"},
      // Paths that leave the destination are the restore's path rule's.
      {{"../x", "/abs"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<FileRecord> records;
    for (const std::string& path : c.paths) records.push_back({path, 0, {}, {}, false, 0, std::nullopt});
    Manifest manifest = build_manifest(records, backup_id);
    auto sealed = serialize_backup_manifest(manifest, std::nullopt, key).value();
    auto decoded = decode_backup_manifest(sealed, backup_id, key);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.paths.front() << " " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.error;
      EXPECT_EQ(decoded.error(), "invalidBackupManifest::" + c.error);
    }
  }
}

TEST(EncryptedBackupTarTest, HeaderBytes) {
  auto header = tar_header("backup-id", 32);
  std::string name(reinterpret_cast<const char*>(header.data()), 9);
  EXPECT_EQ(name, "backup-id");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 100), 8), std::string("0000600\0", 8));
  for (int i = 108; i < 124; ++i) EXPECT_EQ(header[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 124), 12), std::string("00000000040\0", 12));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 136), 12), std::string("00000000000\0", 12));
  EXPECT_EQ(header[156], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 257), 8), std::string("ustar  \0", 8));
  std::uint32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 148), 8), fmt::format("{:07o}", sum) + '\0');
  for (int i = 265; i < 512; ++i) EXPECT_EQ(header[i], 0) << i;
}

}  // namespace
}  // namespace corvane::encrypted_backup
