// The snapshot folder form: a second run over an unchanged project stores
// nothing, damaged chunk files are repaired, a previous snapshot is reused,
// and the folder restores like an archive.

#include "base/sha256_hex.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_folder.hpp"
#include "encrypted_backup/snapshot_source.hpp"

#include "encrypted_backup_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace corvane::encrypted_backup {
namespace {

namespace fs = std::filesystem;

const std::string backup_id = "abcdefabcdefabcdefabcdefabcdef01";

BackupKey test_key(std::uint8_t fill = 77) { return testing_support::filled_key(fill); }

using namespace testing_support;

class SnapshotFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(project_ / ".zarn/config.toml", "x = 1\n");
    write_file(project_ / "art/cover.psd", random_bytes(5000000, 1));
    for (int i = 0; i < 30; ++i) write_file(project_ / fmt::format("notes/n{}.txt", i), random_bytes(1000 + i, 100 + i));
  }
  ErrorOr<SnapshotFolder> run(const PreviousSnapshot* previous = nullptr) {
    return create_encrypted_backup(project_, work_, backup_id, key_, previous, RepositoryPair{"repo", "head"}, {}, {});
  }
  fs::path folder() const { return work_ / ("Corvane-" + backup_id); }

  testkit::TempDir dir_;
  fs::path project_ = dir_ / "project";
  fs::path work_ = dir_ / "work";
  BackupKey key_ = test_key();
};

TEST_F(SnapshotFolderTest, SecondRunStoresNothing) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->stored, 0u);
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->manifest_fingerprint, base::sha256_hex(as_bytes(read_file(folder() / "manifest.enc"))));
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->stored, 0u);
  EXPECT_GT(second->reused, 0u);

  auto restored = dir_ / "restored";
  fs::create_directories(restored);
  DirectorySource source(folder());
  auto report = restore_encrypted_backup(source, restored, backup_id, key_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_file(restored / "art/cover.psd"), read_file(project_ / "art/cover.psd"));
  EXPECT_EQ(read_file(restored / "notes/n7.txt"), read_file(project_ / "notes/n7.txt"));
}

// Counts the chunk reads of a restore.
class CountingSource final : public SnapshotSource {
 public:
  explicit CountingSource(fs::path folder) : inner_(std::move(folder)) {}
  ErrorOr<Bytes> read(const std::string& id) override { return inner_.read(id); }
  ErrorOr<Bytes> read_manifest() override { return inner_.read_manifest(); }
  ErrorOr<std::uint64_t> sealed_length(const std::string& id) override { return inner_.sealed_length(id); }
  ErrorOr<std::span<const std::uint8_t>> open_into_prefix(const std::string& id, const BackupKey& key,
                                                          Bytes& buffer) override {
    std::lock_guard lock(mutex_);
    ++opened_[id];
    return SnapshotSource::open_into_prefix(id, key, buffer);
  }
  std::map<std::string, int> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  DirectorySource inner_;
  std::mutex mutex_;
  std::map<std::string, int> opened_;
};

// Whole copies of a file, files that begin alike and end apart, and a file
// that repeats one chunk: each chunk is read once and lands in every place.
TEST_F(SnapshotFolderTest, AChunkInManyPlacesIsReadOnce) {
  std::string block = random_bytes(4194304, 5);
  for (int i = 0; i < 12; ++i) {
    write_file(project_ / fmt::format("copies/c{}.psd", i), block + "tail");
    write_file(project_ / fmt::format("variants/v{}.psd", i), block + random_bytes(2000 + i, 40 + i));
  }
  write_file(project_ / "repeat.psd", block + block + block);
  ASSERT_TRUE(run());
  auto restored = dir_ / "restored";
  fs::create_directories(restored);
  CountingSource source(folder());
  auto report = restore_encrypted_backup(source, restored, backup_id, key_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(tree_digests(restored), tree_digests(project_));
  auto opened = source.opened();
  ASSERT_FALSE(opened.empty());
  for (const auto& [id, times] : opened) EXPECT_EQ(times, 1) << id;
}

TEST_F(SnapshotFolderTest, TruncatedChunkIsRepaired) {
  ASSERT_TRUE(run());
  fs::path victim;
  for (const auto& entry : fs::directory_iterator(folder() / "chunks"))
    if (fs::file_size(entry) > 4000000) victim = entry.path();
  ASSERT_FALSE(victim.empty());
  fs::resize_file(victim, 10);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->stored, 1u);
  auto id = victim.stem().string();
  EXPECT_TRUE(verify_chunk(as_bytes(read_file(victim)), key_, id));
}

TEST_F(SnapshotFolderTest, LinkedChunkAndMissingReferencedChunkFail) {
  ASSERT_TRUE(run());
  std::vector<fs::path> chunks;
  for (const auto& entry : fs::directory_iterator(folder() / "chunks")) chunks.push_back(entry.path());
  std::sort(chunks.begin(), chunks.end());
  auto missing = chunks.front();
  auto id = missing.stem().string();
  fs::remove(missing);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "missingBackupChunk::backup chunk " + id + " is missing");

  write_file(dir_ / "elsewhere", "x");
  fs::create_symlink(dir_ / "elsewhere", missing);
  EXPECT_EQ(testkit::error_of(run()), "corruptBackupChunk::backup chunk " + id + " must not be a symbolic link");
}

TEST_F(SnapshotFolderTest, PreviousSnapshotIsReusedAndUnchanged) {
  auto first = run();
  ASSERT_TRUE(first);
  PreviousSnapshot previous;
  auto manifest_text = read_file(folder() / "manifest.enc");
  previous.manifest = Bytes(manifest_text.begin(), manifest_text.end());
  previous.stamps = StampCache{base::sha256_hex(previous.manifest), first->stamps};
  for (const auto& entry : fs::directory_iterator(folder() / "chunks")) previous.remote_chunks.insert(entry.path().stem());
  // Uploaded: the work folder is gone.
  fs::remove_all(work_);
  auto second = run(&previous);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->unchanged);
  EXPECT_NE(second->manifest_fingerprint, first->manifest_fingerprint);
  EXPECT_TRUE(stamps_for_manifest(previous));
  previous.stamps->manifest_fingerprint = std::string(64, '0');
  EXPECT_FALSE(stamps_for_manifest(previous));
}

TEST_F(SnapshotFolderTest, ForeignManifestAndFailedRunOnNewFolder) {
  ASSERT_TRUE(run());
  auto foreign = create_encrypted_backup(project_, work_, backup_id, test_key(1), nullptr, std::nullopt, {}, {});
  EXPECT_EQ(testkit::error_of(foreign), "decryption failed (wrong key or corrupted data)");

  // The folder's own manifest that does not parse is named as the existing one.
  auto sealed = seal(as_bytes("not json"), key_);
  ASSERT_TRUE(sealed) << sealed.error();
  write_file(folder() / "manifest.enc", std::string(sealed->begin(), sealed->end()));
  const std::string plain = testkit::error_of(parse_backup_manifest("not json")).text();
  const std::string reason = plain.substr(plain.find(": ") + 2);
  EXPECT_EQ(testkit::error_of(run()), "invalidBackupManifest::invalid existing manifest: " + reason);

  // A special file fails the walk; the folder this run made is removed.
  auto other_work = dir_ / "other-work";
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  auto failed = create_encrypted_backup(project_, other_work, backup_id, key_, nullptr, std::nullopt, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("unsupportedBackupEntry::special files are not supported: "));
  EXPECT_FALSE(fs::exists(other_work / ("Corvane-" + backup_id)));
}

}  // namespace
}  // namespace corvane::encrypted_backup
