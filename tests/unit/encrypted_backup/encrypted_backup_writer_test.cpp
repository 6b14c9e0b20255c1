// The snapshot writer's own rules: how small files are grouped into packs,
// which stamps it trusts, when a previous pack is rewritten, and a file that
// changes while it is read.

#include "encrypted_backup/found_files.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "encrypted_backup/source_reads.hpp"

#include "encrypted_backup_fixture.hpp"
#include "rewrites_while_read.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace corvane::encrypted_backup {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string backup_id = "5555aaaa5555aaaa5555aaaa5555aaaa";
const BackupKey key = filled_key(9);

WrittenSnapshot write_snapshot(const fs::path& root, ChunkSink& sink, PreviousSnapshotIndex* previous = nullptr,
                               const StampMap* stamps = nullptr) {
  auto written = write_encrypted_backup(root, sink, backup_id, key, nullptr, previous, stamps, {});
  EXPECT_TRUE(written) << written.error();
  return written ? std::move(*written) : WrittenSnapshot{};
}

std::map<std::string, FileRecord> records_by_path(const WrittenSnapshot& snapshot) {
  std::map<std::string, FileRecord> out;
  for (const auto& record : std::get<std::vector<FileRecord>>(snapshot.content)) out[record.path] = record;
  return out;
}

PreviousManifestIndex index_of(const WrittenSnapshot& snapshot) {
  auto loaded = load_manifest_shards(build_manifest(snapshot.content, backup_id), std::nullopt, key);
  EXPECT_TRUE(loaded && *loaded);
  return std::move(**loaded);
}

void set_age(const fs::path& file, std::int64_t seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= seconds;
  timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The walk's list keeps paths in blocks: entries that fill a block, one
// larger than any block and renamed ones all read back as they were added.
TEST(EncryptedBackupFoundFilesTest, PathsReadBackAcrossBlocks) {
  struct Added {
    std::string path, disk;
  };
  std::vector<Added> added = {
      {"a.txt", ""},
      {std::string(700000, 'p'), ""},
      {"x/y", "x\\y"},
      {std::string(700000, 'q'), std::string(400000, 'd')},  // does not fit after the first
      {std::string(3 << 20, 'r'), ""},                       // longer than a block
      {"after/long.txt", "after\\long.txt"},
      {"", ""},
  };
  FoundFiles files;
  EXPECT_FALSE(files.any_renamed());
  for (const auto& entry : added) files.add(entry.path, entry.disk);
  ASSERT_EQ(files.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(files.path(i), added[i].path) << i;
    EXPECT_EQ(files.disk_name(i), added[i].disk.empty() ? added[i].path : added[i].disk) << i;
    EXPECT_EQ(files.renamed(i), !added[i].disk.empty()) << i;
  }
  EXPECT_TRUE(files.any_renamed());
  // Four blocks: the first, the one that took the second long pair, the
  // one of the longest path, and the one after it.
  EXPECT_GE(files.memory_bytes(), (std::size_t{2} << 20) + 1100000 + (std::size_t{3} << 20));
}

TEST(EncryptedBackupWriterTest, SmallFilesGroupByPathKeyUpToFourMiB) {
  for (int count : {20, 21}) {
    testkit::TempDir dir;
    for (int i = 0; i < count; ++i) write_file(dir / fmt::format("f{:02}.bin", i), random_bytes(204800, i));
    MemorySink sink;
    auto records = records_by_path(write_snapshot(dir.path(), sink));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count));

    std::map<std::string, std::uint64_t> pack_bytes;
    std::vector<std::pair<std::uint32_t, std::string>> by_key;
    for (const auto& [path, record] : records) {
      ASSERT_TRUE(record.packed) << path;
      ASSERT_EQ(record.chunks.size(), 1u);
      pack_bytes[record.chunks.front()] += record.length;
      by_key.emplace_back(path_shard_key(path), record.chunks.front());
      const auto& pack = sink.chunks.at(record.chunks.front());
      ASSERT_LE(record.offset + record.length, pack.size());
      EXPECT_EQ(chunk_id(key, std::span<const std::uint8_t>(pack).subspan(record.offset, record.length)),
                record.hash.value());
    }
    if (count == 20) {
      EXPECT_EQ(pack_bytes.size(), 1u);  // 4,096,000 bytes: one group, one pack
      continue;
    }
    EXPECT_GE(pack_bytes.size(), 2u);
    for (const auto& [pack, bytes] : pack_bytes) EXPECT_LE(bytes, pack_limit);
    // Each pack holds one range of path keys: in key order, a pack's files
    // stand together.
    std::sort(by_key.begin(), by_key.end());
    std::set<std::string> finished;
    for (std::size_t i = 0; i < by_key.size(); ++i) {
      if (i > 0 && by_key[i].second != by_key[i - 1].second) finished.insert(by_key[i - 1].second);
      EXPECT_FALSE(finished.contains(by_key[i].second)) << "pack split across key ranges";
    }
  }
}

TEST(EncryptedBackupWriterTest, EqualPathKeysStayInOneGroup) {
  std::vector<SmallFile> entries;
  for (int i = 0; i < 30; ++i) entries.push_back({std::nullopt, fmt::format("f{}", i), {}, 204800, 0x12345678u, false});
  auto groups = group_small_files(std::move(entries), 0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.front().size(), 30u);
}

TEST(EncryptedBackupWriterTest, OnlyFilesOlderThanThreeSecondsAreStamped) {
  testkit::TempDir dir;
  write_file(dir / "old.bin", random_bytes(300000, 1));
  write_file(dir / "fresh.bin", random_bytes(300000, 2));
  write_file(dir / "fresh.txt", "small");
  set_age(dir / "old.bin", 10);
  set_age(dir / "fresh.bin", 2);
  set_age(dir / "fresh.txt", 2);
  MemorySink sink;
  auto first = write_snapshot(dir.path(), sink);
  ASSERT_TRUE(first.stamps.contains("old.bin"));
  EXPECT_EQ(first.stamps.at("old.bin").size, 300000u);
  EXPECT_FALSE(first.stamps.contains("fresh.bin"));
  EXPECT_FALSE(first.stamps.contains("fresh.txt"));
  struct stat status {};
  ASSERT_EQ(::stat((dir / "old.bin").c_str(), &status), 0);
  EXPECT_EQ(stable_file_stamp(status), first.stamps.at("old.bin"));

  // The next run reuses the stamped file without reading it and reads the
  // fresh one again.
  auto records = records_by_path(first);
  auto index = index_of(first);
  PreviousSnapshotIndex previous{&index, [](const std::string&) { return true; }};
  sink.asked.clear();
  auto second = write_snapshot(dir.path(), sink, &previous, &first.stamps);
  auto asked = [&](const std::string& path) {
    return std::find(sink.asked.begin(), sink.asked.end(), records.at(path).chunks.front()) != sink.asked.end();
  };
  EXPECT_FALSE(asked("old.bin"));
  EXPECT_TRUE(asked("fresh.bin"));
  EXPECT_EQ(records_by_path(second).at("old.bin"), records.at("old.bin"));
  EXPECT_EQ(second.stored, 0u);
}

TEST(EncryptedBackupWriterTest, PackLessThanHalfUsedIsRewritten) {
  struct Case {
    std::vector<std::string> changed;
    bool kept;
  } cases[] = {
      {{"c.txt", "d.txt"}, true},            // exactly half of the pack is still used
      {{"b.txt", "c.txt", "d.txt"}, false},  // a quarter
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (std::string name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_file(dir / name, random_bytes(1000, name[0]));
    MemorySink sink;
    auto first = write_snapshot(dir.path(), sink);
    auto before = records_by_path(first);
    auto old_pack = before.at("a.txt").chunks.front();
    ASSERT_EQ(index_of(first).pack_extent(old_pack), 4000u);
    for (const auto& name : c.changed) write_file(dir / name, random_bytes(1000, 1000));

    auto index = index_of(first);
    PreviousSnapshotIndex previous{&index, [](const std::string&) { return true; }};
    auto second = write_snapshot(dir.path(), sink, &previous);
    auto after = records_by_path(second);
    EXPECT_EQ(second.stored, 1u);
    if (c.kept) {
      EXPECT_EQ(after.at("a.txt"), before.at("a.txt"));
      EXPECT_EQ(after.at("b.txt"), before.at("b.txt"));
      EXPECT_NE(after.at("c.txt").chunks.front(), old_pack);
      EXPECT_EQ(second.reused, 1u);  // the kept pack, once for its two files
    } else {
      for (const auto& [path, record] : after) EXPECT_NE(record.chunks.front(), old_pack) << path;
      EXPECT_EQ(after.at("a.txt").chunks, after.at("d.txt").chunks);
      EXPECT_EQ(second.reused, 0u);
    }
  }
}

// A file's bytes as the snapshot holds them.
std::string stored_content(const WrittenSnapshot& written, const MemorySink& sink, const std::string& path) {
  const auto record = records_by_path(written).at(path);
  std::string out;
  for (const auto& id : record.chunks) {
    const auto& chunk = sink.chunks.at(id);
    out.append(chunk.begin(), chunk.end());
  }
  return record.packed ? out.substr(record.offset, record.length) : out;
}

// Appends one byte to a file the first time it is asked to store a chunk.
class AppendingSink : public MemorySink {
 public:
  explicit AppendingSink(fs::path file) : file_(std::move(file)) {}
  ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                          const ChunkIdSet* referenced) override {
    if (!appended_) {
      appended_ = true;
      std::ofstream(file_, std::ios::binary | std::ios::app) << 'x';
    }
    return MemorySink::put_chunk(id, plaintext, referenced);
  }

 private:
  fs::path file_;
  bool appended_ = false;
};

// A file that grows while it is read is read again, and stored as it is then.
TEST(EncryptedBackupWriterTest, FileThatGrowsWhileReadIsReadAgain) {
  testkit::TempDir dir;
  // More chunks than are ever in flight, so that the sink is called while
  // the file is still being read; sparse, so that it costs no disk.
  auto big = dir / "big.bin";
  const auto sparse = 18 * static_cast<off_t>(file_chunk_size);
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sparse), 0);
    ::close(fd);
  }
  AppendingSink sink(big);
  auto grown = write_encrypted_backup(dir.path(), sink, backup_id, key, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_TRUE(stored_content(*grown, sink, "big.bin") == std::string(static_cast<std::size_t>(sparse), '\0') + "x");

  // A small file that grows between its status and its read into the pack.
  testkit::TempDir small_dir;
  auto small = small_dir / "note.txt";
  write_file(small, "short");
  int calls = 0;
  MemorySink memory;
  auto small_grown = write_encrypted_backup(small_dir.path(), memory, backup_id, key, nullptr, nullptr, nullptr,
                                            [&](std::uint64_t, std::uint64_t) {
                                              if (++calls == 2) std::ofstream(small, std::ios::app) << "er";
                                            });
  ASSERT_TRUE(small_grown) << small_grown.error();
  EXPECT_EQ(stored_content(*small_grown, memory, "note.txt"), "shorter");
}

// A file rewritten at its size in the middle of its read: its length says
// nothing, its times do. It is read again, at most three times in all, and
// the snapshot holds one whole version of it or the run fails naming it.
TEST(EncryptedBackupWriterTest, FileRewrittenWhileReadIsNeverStoredTorn) {
  using Repeat = testkit::RewritesWhileRead::Repeat;
  const std::size_t large = 2 * file_chunk_size + 1000;  // chunks read side by side
  const std::size_t small = 5000;                        // read into a pack
  struct Case {
    std::size_t size;
    int versions;
    Repeat repeat;
    bool stored;  // else the run fails
  } cases[] = {
      {large, 1, Repeat::once, true},   {small, 1, Repeat::once, true},   {large, 2, Repeat::once, true},
      {small, 2, Repeat::once, true},   {large, 2, Repeat::forever, false}, {small, 2, Repeat::forever, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} version(s), {}", c.size, c.versions, c.stored ? "stored" : "failing"));
    testkit::TempDir dir;
    write_file(dir / "keep.txt", "stays as it is");
    auto art = dir / "art.psd";
    write_file(art, random_bytes(c.size, 1));
    std::vector<std::string> versions;
    for (int v = 0; v < c.versions; ++v) versions.push_back(random_bytes(c.size, 10 + static_cast<std::uint32_t>(v)));
    testkit::RewritesWhileRead rewrites;
    rewrites.add(art, versions, c.repeat);
    MemorySink sink;
    auto written = write_encrypted_backup(dir.path(), sink, backup_id, key, nullptr, nullptr, nullptr, {});
    if (!c.stored) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "backupSourceChanged::file changed during backup: " + art.string());
      EXPECT_EQ(rewrites.rewrites(art), source_reads);
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(stored_content(*written, sink, "art.psd") == versions.back()) << "one whole version, the last";
    EXPECT_EQ(stored_content(*written, sink, "keep.txt"), "stays as it is");
    EXPECT_EQ(rewrites.rewrites(art), c.versions);
  }
}

// A pack of hundreds of files is read on several threads; whichever reads
// first, the failure named is the first file in the pack that never holds
// still, and files that changed once are read again.
TEST(EncryptedBackupWriterTest, PackReadOnSeveralThreadsNamesItsFirstRestlessFile) {
  struct Case {
    std::vector<int> restless;
    std::vector<int> changed_once;
    int named;
  } cases[] = {{{50, 250}, {10}, 50}, {{299}, {0, 298}, 299}, {{0, 1, 298}, {}, 0}};
  for (const auto& c : cases) {
    testkit::TempDir project;
    auto name = [&](int i) { return project / fmt::format("f{:03}.txt", i); };
    for (int i = 0; i < 300; ++i) write_file(name(i), fmt::format("note {:03}", i));
    testkit::RewritesWhileRead rewrites;
    for (int i : c.restless)
      rewrites.add(name(i), {"note AAA", "note BBB"}, testkit::RewritesWhileRead::Repeat::forever);
    for (int i : c.changed_once) rewrites.add(name(i), {"note CCC"});
    MemorySink memory;
    auto written = write_encrypted_backup(project.path(), memory, backup_id, key, nullptr, nullptr, nullptr, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "backupSourceChanged::file changed during backup: " + name(c.named).string());
  }
}

}  // namespace
}  // namespace corvane::encrypted_backup
