// Snapshots written into an archive and restored from it, without the
// engine: the chunk and pack boundaries, the archive's entries, the
// read-back check and the refusal of damaged archives.

#include "base/sha256_hex.hpp"
#include "encrypted_backup/archive_writer.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include "encrypted_backup_fixture.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace corvane::encrypted_backup {
namespace {

namespace fs = std::filesystem;

const std::string backup_id = "00112233445566778899aabbccddeeff";

BackupKey test_key(std::uint8_t fill = 42) { return testing_support::filled_key(fill); }

using namespace testing_support;

struct WrittenArchive {
  WrittenSnapshot snapshot;
  WrittenRecord record;
};

// Writes the archive the way the backup run does.
WrittenArchive write_archive(const fs::path& project, const fs::path& archive, const BackupKey& key) {
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  WrittenArchive out;
  {
    ArchiveWriter writer(fd);
    EXPECT_TRUE(writer.append_entry("backup-id", as_bytes(backup_id)));
    ArchiveSink sink(key, writer);
    auto snapshot = write_encrypted_backup(project, sink, backup_id, key, nullptr, nullptr, nullptr, {});
    EXPECT_TRUE(snapshot) << snapshot.error();
    auto manifest = build_manifest(snapshot->content, backup_id);
    auto sealed = serialize_backup_manifest(manifest, std::nullopt, key).value();
    EXPECT_TRUE(writer.append_entry("manifest.enc", sealed));
    EXPECT_TRUE(writer.finish());
    out.record = writer.record();
    out.snapshot = std::move(*snapshot);
  }
  ::close(fd);
  return out;
}

ErrorOr<EncryptedBackupReport> restore_archive(const fs::path& archive, const fs::path& destination,
                                               const BackupKey& key) {
  auto index = TRY(read_backup_archive(archive, backup_id));
  return restore_encrypted_backup(index, destination, backup_id, key);
}

class ArchiveRoundTripTest : public ::testing::Test {
 protected:
  // A restore needs the engine's folder, and only files are restored.
  void SetUp() override { write_file(project_ / ".zarn/config.toml", "x = 1\n"); }
  testkit::TempDir dir_;
  fs::path project_ = dir_ / "project";
  fs::path archive_ = dir_ / "out.corvane";
};

const std::vector<FileRecord>& inline_records(const WrittenSnapshot& snapshot) {
  return std::get<std::vector<FileRecord>>(snapshot.content);
}

const FileRecord& record_of(const WrittenSnapshot& snapshot, const std::string& path) {
  for (const auto& record : inline_records(snapshot))
    if (record.path == path) return record;
  static FileRecord none;
  ADD_FAILURE() << "no record for " << path;
  return none;
}

TEST_F(ArchiveRoundTripTest, BoundariesRestoreByteForByte) {
  write_file(project_ / "empty.txt", "");
  write_file(project_ / "small_max.bin", random_bytes(262144, 1));
  write_file(project_ / "small_over.bin", random_bytes(262145, 2));
  write_file(project_ / "chunk_exact.bin", random_bytes(4194304, 3));
  write_file(project_ / "chunk_over.bin", random_bytes(4194305, 4));
  write_file(project_ / "chunk_under.bin", random_bytes(4194303, 5));
  write_file(project_ / "copy_a.bin", random_bytes(300000, 6));
  write_file(project_ / "copy_b.bin", random_bytes(300000, 6));
  write_file(project_ / "deep/.git/HEAD", "ref");
  write_file(project_ / ".git/HEAD", "skipped");
  auto key = test_key();
  auto written = write_archive(project_, archive_, key);
  const auto& snapshot = written.snapshot;

  EXPECT_EQ(record_of(snapshot, "empty.txt").chunks.size(), 0u);
  EXPECT_FALSE(record_of(snapshot, "empty.txt").packed);
  EXPECT_TRUE(record_of(snapshot, "small_max.bin").packed);
  EXPECT_FALSE(record_of(snapshot, "small_over.bin").packed);
  EXPECT_EQ(record_of(snapshot, "small_over.bin").chunks.size(), 1u);
  EXPECT_EQ(record_of(snapshot, "chunk_exact.bin").chunks.size(), 1u);
  EXPECT_EQ(record_of(snapshot, "chunk_over.bin").chunks.size(), 2u);
  EXPECT_EQ(record_of(snapshot, "chunk_under.bin").chunks.size(), 1u);
  EXPECT_EQ(record_of(snapshot, "copy_a.bin").chunks, record_of(snapshot, "copy_b.bin").chunks);
  for (const auto& record : inline_records(snapshot)) EXPECT_NE(record.path, ".git/HEAD");
  EXPECT_GE(snapshot.reused, 1u);  // the second copy's chunk

  ASSERT_TRUE(verify_written_archive(archive_, written.record));
  auto restored = dir_ / "restored";
  fs::create_directories(restored);
  auto report = restore_archive(archive_, restored, key);
  ASSERT_TRUE(report) << report.error();
  auto expected = tree_digests(project_);
  expected.erase(".git/HEAD");
  EXPECT_EQ(tree_digests(restored), expected);
  EXPECT_EQ(report->restored_files, expected.size());
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("corvane-restore"), std::string::npos);
}

// Thousands of files in deep folders, names turned from "\\" into "/",
// empty, packed and multi-chunk files side by side: every one comes back
// byte for byte, under its snapshot path.
TEST_F(ArchiveRoundTripTest, ManyFilesRestoreByteForByte) {
  std::map<std::string, std::string> expected{{".zarn/config.toml", "x = 1\n"}};
  auto add = [&](const std::string& disk, const std::string& restored, std::string content) {
    write_file(project_ / disk, content);
    expected[restored] = std::move(content);
  };
  for (int i = 0; i < 3000; ++i) {
    auto folder = fmt::format("level{}/branch{:02}/leaf{}", i % 3, i % 37, i % 5);
    add(fmt::format("{}/file{:05}.txt", folder, i), fmt::format("{}/file{:05}.txt", folder, i),
        random_bytes(1 + (i * 7919) % 6000, static_cast<std::uint32_t>(i)));
  }
  add("odd\\name.txt", "odd/name.txt", "turned");
  add("deep/a\\b\\c.bin", "deep/a/b/c.bin", random_bytes(300000, 7));
  add("empty.dat", "empty.dat", "");
  add("large/plate.bin", "large/plate.bin", random_bytes(file_chunk_size * 2 + 5, 8));
  write_archive(project_, archive_, test_key());
  auto target = dir_ / "restored";
  fs::create_directories(target);
  auto report = restore_archive(archive_, target, test_key());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->restored_files, expected.size());
  std::map<std::string, std::string> digests;
  for (const auto& [path, content] : expected) digests[path] = base::sha256_hex(as_bytes(content));
  EXPECT_EQ(tree_digests(target), digests);
}

TEST_F(ArchiveRoundTripTest, TarListsBackupIdChunksAndManifestLast) {
  write_file(project_ / "a.txt", "alpha");
  write_file(project_ / "big.bin", random_bytes(5000000, 7));
  write_archive(project_, archive_, test_key());
  auto listed = testkit::run_program("/usr/bin/tar", {"-tvf", archive_.string()}, {"PATH=/usr/bin:/bin"}, "");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto lines = listed.out_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines.front().find("backup-id"), std::string::npos);
  EXPECT_NE(lines.front().find("-rw-------"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("manifest.enc"), std::string::npos);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find("chunks/"), std::string::npos) << lines[i];
}

TEST_F(ArchiveRoundTripTest, DamagedArchivesAreRefused) {
  write_file(project_ / "a.txt", "alpha");
  write_file(project_ / "big.bin", random_bytes(600000, 8));
  auto key = test_key();
  auto written = write_archive(project_, archive_, key);
  auto bytes = read_file(archive_);
  auto restore_bytes = [&](const std::string& content) {
    auto damaged = dir_ / "damaged.corvane";
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << content;
    auto target = dir_ / "target";
    fs::remove_all(target);
    fs::create_directories(target);
    auto result = restore_archive(damaged, target, key);
    if (!result) EXPECT_TRUE(fs::is_empty(target)) << result.error();
    return result;
  };
  // A flipped byte in the first chunk's data.
  auto flipped = bytes;
  flipped[1536 + 100] ^= 0x40;
  auto chunk_error = restore_bytes(flipped);
  ASSERT_FALSE(chunk_error);
  EXPECT_TRUE(chunk_error.error().text().starts_with("corruptBackupChunk::backup chunk ")) << chunk_error.error();
  EXPECT_TRUE(chunk_error.error().text().ends_with(" failed authentication")) << chunk_error.error();
  // A flipped byte in the read-back is caught as well.
  std::ofstream(archive_, std::ios::binary | std::ios::trunc) << flipped;
  auto check = verify_written_archive(archive_, written.record);
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().text().ends_with(" does not match what was written")) << check.error();

  // Cut before the manifest's header, inside a header, inside the manifest.
  auto manifest_header = bytes.rfind("manifest.enc");
  ASSERT_NE(manifest_header, std::string::npos);
  EXPECT_EQ(testkit::error_of(restore_bytes(bytes.substr(0, manifest_header))),
            "invalidBackupArchive::the manifest is missing (the archive may be truncated)");
  auto cut_header = restore_bytes(bytes.substr(0, manifest_header + 100));
  EXPECT_TRUE(testkit::error_of(cut_header).text().starts_with("invalidBackupArchive::invalid archive entry: ")) << testkit::error_of(cut_header);
  EXPECT_EQ(testkit::error_of(restore_bytes(bytes.substr(0, manifest_header + 512 + 10))),
            "invalidBackupArchive::the archive is truncated");
  // A flipped byte inside the sealed manifest: the key still opens the
  // chunks, so the manifest is damaged rather than the key wrong.
  auto manifest_flipped = bytes;
  manifest_flipped[manifest_header + 512 + 40] ^= 0x01;
  EXPECT_EQ(testkit::error_of(restore_bytes(manifest_flipped)),
            "corruptBackupManifest::the backup manifest is damaged: the backup key opens the backup's data but not "
            "its manifest");
  // Ten bytes cut from the end leave the manifest whole: only end blocks go.
  auto whole = restore_bytes(bytes.substr(0, bytes.size() - 10));
  EXPECT_TRUE(whole) << whole.error();
  // Another key.
  auto target = dir_ / "other-key";
  fs::create_directories(target);
  auto index = read_backup_archive(archive_, backup_id).value();
  EXPECT_EQ(testkit::error_of(restore_encrypted_backup(index, target, backup_id, test_key(1))),
            "wrongBackupKey::backup manifest cannot be decrypted");
  EXPECT_EQ(testkit::error_of(read_backup_archive(archive_, std::string(32, 'f'))),
            "backupIdMismatch::backup ID " + backup_id + " does not match active key " + std::string(32, 'f'));
}

// An archive assembled entry by entry, for the index's refusals.
std::string assemble(const std::vector<std::pair<std::string, std::string>>& entries, char type = 0) {
  std::string out;
  for (const auto& [name, data] : entries) {
    auto header = tar_header(name, data.size());
    if (type && name == "dir/") header[156] = static_cast<std::uint8_t>(type);
    if (type) {
      auto text = fmt::format("{:07o}", tar_header_sum(header));
      std::copy(text.begin(), text.end(), header.begin() + 148);
    }
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

TEST(EncryptedBackupArchiveIndexTest, EntryRefusals) {
  testkit::TempDir dir;
  auto index_of = [&](const std::string& content) {
    std::ofstream(dir / "a.corvane", std::ios::binary | std::ios::trunc) << content;
    return read_backup_archive(dir / "a.corvane", backup_id);
  };
  std::string sealed(40, 'x');
  std::string id(64, 'a');
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  } cases[] = {
      {{{"manifest.enc", sealed}, {"chunks/" + id + ".bin", sealed}}, "unexpected data after the manifest"},
      {{{"chunks/" + std::string(63, 'a') + ".bin", sealed}, {"manifest.enc", sealed}}, "invalid chunk filename"},
      {{{"chunks/" + std::string(65, 'a') + ".bin", sealed}, {"manifest.enc", sealed}}, "invalid chunk filename"},
      {{{"chunks/" + std::string(63, 'a') + "g.bin", sealed}, {"manifest.enc", sealed}}, "invalid chunk filename"},
      {{{"chunk/x.bin", sealed}, {"manifest.enc", sealed}}, "unexpected archive path: chunk/x.bin"},
      {{{"notes.txt", sealed}, {"manifest.enc", sealed}}, "unexpected archive path: notes.txt"},
      {{{"chunks/" + id + ".bin", sealed}, {"chunks/" + id + ".bin", sealed}, {"manifest.enc", sealed}},
       "duplicate chunk entry"},
      {{{"backup-id", backup_id + "0"}, {"manifest.enc", sealed}}, "invalid backup ID length"},
  };
  for (const auto& c : cases) EXPECT_EQ(testkit::error_of(index_of(assemble(c.entries))), "invalidBackupArchive::" + c.error);
  EXPECT_EQ(testkit::error_of(index_of(assemble({{"dir/", ""}, {"manifest.enc", sealed}}, '5'))),
            "invalidBackupArchive::archive contains a non-file entry");

  // Without "backup-id" the index is read; a 27-byte chunk is refused when read.
  auto index = index_of(assemble({{"chunks/" + id + ".bin", std::string(27, 'x')}, {"manifest.enc", sealed}}));
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(testkit::error_of(index->read(id)), "corruptBackupChunk::backup chunk " + id + " has an invalid size");
  EXPECT_EQ(testkit::error_of(index->read(std::string(64, 'b'))),
            "missingBackupChunk::missing backup chunk " + std::string(64, 'b'));

  auto id_answer = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::ofstream(dir / "b.corvane", std::ios::binary | std::ios::trunc) << assemble(entries);
    return get_local_backup_id(dir / "b.corvane");
  };
  EXPECT_EQ(id_answer({{"backup-id", backup_id}, {"manifest.enc", sealed}}).value(), backup_id);
  EXPECT_EQ(id_answer({{"manifest.enc", sealed}}).value(), std::nullopt);
  EXPECT_EQ(id_answer({{"chunks/" + id + ".bin", sealed}, {"chunks/" + std::string(64, 'c') + ".bin", sealed},
                       {"backup-id", backup_id}})
                .value(),
            std::nullopt);
  EXPECT_EQ(testkit::error_of(id_answer({{"backup-id", backup_id + "1"}})),
            "invalidBackupArchive::invalid backup ID length");
}

TEST(EncryptedBackupReadBackTest, FirstFaultInTheFileIsNamed) {
  testkit::TempDir dir;
  const std::string chunk = "chunks/" + std::string(64, 'a') + ".bin";
  auto written = [](const std::string& data) { return WrittenEntry{data.size(), base::sha256_hex(as_bytes(data))}; };
  const WrittenRecord record{{"backup-id", written(backup_id)}, {chunk, written("sealed")}, {"manifest.enc", written("m")}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string detail;  // empty: the check passes
  } cases[] = {
      {{{"backup-id", backup_id}, {chunk, "sealed"}, {"manifest.enc", "m"}}, ""},
      {{{"backup-id", backup_id}, {"manifest.enc", "m"}}, "the archive is incomplete"},
      {{{"backup-id", backup_id}, {"manifest.enc", "m"}, {chunk, "sealed"}}, "the archive is incomplete"},
      {{{"backup-id", backup_id}, {"notes.txt", "x"}, {chunk, "other"}, {"manifest.enc", "m"}},
       "unexpected entry notes.txt"},
      {{{"backup-id", backup_id}, {chunk, "Sealed"}, {"manifest.enc", "x"}}, chunk + " does not match what was written"},
      {{{"backup-id", backup_id}, {chunk, "sealed"}, {chunk, "sealed"}, {"manifest.enc", "m"}}, "duplicate entry " + chunk},
  };
  for (const auto& c : cases) {
    auto file = dir / "read-back.corvane";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << assemble(c.entries);
    auto checked = verify_written_archive(file, record);
    if (c.detail.empty())
      EXPECT_TRUE(checked) << checked.error();
    else
      EXPECT_EQ(testkit::error_of(checked), "invalidBackupArchive::verification failed: " + c.detail);
  }
}

// The writer reads each entry back behind itself when its file is open for
// reading; the final check takes such a reading only for the same entry at
// the same place in the file, and reads everything else itself.
TEST(EncryptedBackupReadBackTest, WriterReadsBackBehindItselfWhenTheFileAllowsIt) {
  testkit::TempDir dir;
  const std::string chunk = "chunks/" + std::string(64, 'a') + ".bin";
  const std::vector<std::pair<std::string, std::string>> entries{
      {"backup-id", backup_id}, {chunk, std::string(5000, 's')}, {"manifest.enc", "m"}};
  for (int mode : {O_RDWR, O_WRONLY}) {
    auto file = dir / "written.corvane";
    int fd = ::open(file.c_str(), mode | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    WrittenRecord record;
    {
      ArchiveWriter writer(fd);
      for (const auto& [name, data] : entries) ASSERT_TRUE(writer.append_entry(name, as_bytes(data)));
      ASSERT_TRUE(writer.finish());
      record = writer.record();
    }
    ::close(fd);
    for (const auto& [name, entry] : record) {
      SCOPED_TRACE(name);
      ASSERT_EQ(entry.read_back.has_value(), mode == O_RDWR);
      if (entry.read_back) {
        EXPECT_EQ(entry.read_back->digest, entry.digest);
      }
    }
    EXPECT_TRUE(verify_written_archive(file, record));

    if (mode != O_RDWR) continue;
    // The chunk damaged and moved: what was read back at its old place is not taken for it.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << assemble({{"backup-id", backup_id}, {"chunks/pad", ""}, {chunk, std::string(4999, 's') + "S"},
                     {"manifest.enc", "m"}});
    record.emplace("chunks/pad", WrittenEntry{0, base::sha256_hex(std::string_view())});
    EXPECT_EQ(testkit::error_of(verify_written_archive(file, record)),
              "invalidBackupArchive::verification failed: " + chunk + " does not match what was written");
  }
}

TEST(EncryptedBackupRestoreTest, DestinationRules) {
  testkit::TempDir dir;
  auto project = dir / "project";
  fs::create_directories(project / ".zarn");
  write_file(project / "a.txt", "alpha");
  write_file(project / "no-zarn/b.txt", "beta");
  auto key = test_key();
  auto archive = dir / "a.corvane";
  write_archive(project, archive, key);

  auto busy = dir / "busy";
  write_file(busy / ".hidden", "");
  EXPECT_EQ(testkit::error_of(restore_archive(archive, busy, key)),
            "destinationNotEmpty::restore destination must be an empty folder");
  fs::create_directories(dir / "empty");
  fs::create_directory_symlink(dir / "empty", dir / "link");
  EXPECT_EQ(testkit::error_of(restore_archive(archive, dir / "link", key)),
            "invalidRestoreDestination::restore destination must be a real directory");

  // A tree without the engine's folder restores nothing.
  auto bare = dir / "bare.corvane";
  write_archive(project / "no-zarn", bare, key);
  EXPECT_EQ(testkit::error_of(restore_archive(bare, dir / "empty", key)),
            "backupNotFound::backup does not contain a .zarn directory");
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("corvane-restore"), std::string::npos);
}

}  // namespace
}  // namespace corvane::encrypted_backup

namespace corvane::encrypted_backup {
namespace {

TEST(EncryptedBackupWalkTest, EntriesThatCannotBeRestoredFailTheRun) {
  struct Case {
    std::vector<std::string> files;
    std::string error_start;
  } cases[] = {
      {{"a\\b", "a/b"}, "unsupportedBackupEntry::name collides after replacing \\ with /: "},
      {{"x", "x\\y"}, "unsupportedBackupEntry::name collides after replacing \\ with /: "},
      {{"d/\\lead"}, "unsupportedBackupEntry::name cannot be restored after replacing \\ with /: "},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (const auto& file : c.files) write_file(dir / file, "x");
    auto listed = list_backup_files(dir.path());
    ASSERT_FALSE(listed) << c.files.front();
    EXPECT_TRUE(listed.error().text().starts_with(c.error_start)) << listed.error();
  }
  testkit::TempDir dir;
  write_file(dir / "target.txt", "x");
  std::filesystem::create_symlink(dir / "target.txt", dir / "link");
  EXPECT_EQ(testkit::error_of(list_backup_files(dir.path())),
            "unsupportedBackupEntry::symbolic links are not supported: " + (dir / "link").string());
}

// A run cut short by quitting: the archive sink refuses the next chunk, and a
// restore through a cancellable source stops at its next chunk, taking its
// staging folder away and leaving the destination empty.
TEST_F(ArchiveRoundTripTest, ACancelledRunStopsAtItsNextChunkAndLeavesNothingBehind) {
  for (int i = 0; i < 3; ++i) write_file(project_ / fmt::format("part-{}.bin", i), std::string(300000 + i, static_cast<char>('a' + i)));
  std::atomic<bool> cancel{true};
  {
    int fd = ::open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ArchiveWriter writer(fd);
    ArchiveSink sink(test_key(), writer, &cancel);
    EXPECT_EQ(testkit::error_of(write_encrypted_backup(project_, sink, backup_id, test_key(), nullptr, nullptr, nullptr, {})),
              "backupCancelled::the local backup was cancelled before it finished");
    ::close(fd);
  }
  write_archive(project_, archive_, test_key());
  auto index = read_backup_archive(archive_, backup_id);
  ASSERT_TRUE(index) << index.error();
  const fs::path destination = dir_ / "restored";
  fs::create_directories(destination);
  CancellableSource cut(*index, cancel, Error(codes::cancelled, "the restore was cancelled before it finished"));
  EXPECT_EQ(testkit::error_of(restore_encrypted_backup(cut, destination, backup_id, test_key())),
            "cancelled::the restore was cancelled before it finished");
  EXPECT_TRUE(fs::is_empty(destination));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3)
      << "only the project, the archive and the destination remain";
  cancel = false;
  EXPECT_TRUE(restore_encrypted_backup(cut, destination, backup_id, test_key()));
}

}  // namespace
}  // namespace corvane::encrypted_backup
