// The tar reader over archives that other tools wrote: pax extended headers
// before an entry rename it or carry its size, and a header it cannot follow
// is refused rather than read past.

#include "encrypted_backup/tar_stream.hpp"

#include "encrypted_backup_fixture.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::encrypted_backup {
namespace {

namespace fs = std::filesystem;
using testing_support::read_tar_entries;

std::string header(std::string_view name, std::uint64_t size, char type) {
  auto block = tar_header(name, size);
  block[156] = static_cast<std::uint8_t>(type);
  auto sum = fmt::format("{:07o}", tar_header_sum(block));
  std::copy(sum.begin(), sum.end(), block.begin() + 148);
  return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

std::string padded(std::string data) {
  data.append((tar_block - data.size() % tar_block) % tar_block, '\0');
  return data;
}

// "<length> <key>=<value>\n", the length counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  std::size_t body = key.size() + value.size() + 3;  // space, "=", newline
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return fmt::format("{} {}={}\n", length, key, value);
}

// A pax header with these records, then a regular entry whose own header
// holds `header_size` while `data` follows, then "b.bin" with "second".
std::string archive_with_pax(const std::string& records, std::string_view name, std::uint64_t header_size,
                             const std::string& data) {
  return header("PaxHeaders/a", records.size(), 'x') + padded(records) + header(name, header_size, '0') +
         padded(data) + header("b.bin", 6, '0') + padded("second") + std::string(2 * tar_block, '\0');
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EncryptedBackupTarTest, PaxRecordsNameAndSizeTheNextEntry) {
  testkit::TempDir dir;
  struct Case {
    std::string label;
    std::string records;
    std::uint64_t header_size;  // what the entry's own header says
    std::string name;           // as read
  };
  // Writers put 0 (or the low bits) in the header of an entry over 8 GiB and
  // its real size in the pax record; a small entry shows the same layout.
  const Case cases[] = {
      {"size alone", pax_record("size", "5"), 0, "a.bin"},
      {"size over a wrong header size", pax_record("size", "5"), 4096, "a.bin"},
      {"path and size", pax_record("path", "deep/long name.bin") + pax_record("size", "5"), 0, "deep/long name.bin"},
      {"other records skipped", pax_record("mtime", "1700000000.5") + pax_record("size", "5"), 0, "a.bin"},
      {"no size record", pax_record("path", "p.bin"), 5, "p.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = dir / "pax.tar";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << archive_with_pax(c.records, "a.bin", c.header_size, "hello");
    auto entries = read_tar_entries(path);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].first, c.name);
    EXPECT_EQ(text_of((*entries)[0].second), "hello");
    EXPECT_EQ((*entries)[1].first, "b.bin");
    EXPECT_EQ(text_of((*entries)[1].second), "second");

    // GNU tar reads the fixture the same way.
    auto listed = testkit::run_program("/usr/bin/tar", {"-xOf", path.string(), "b.bin"}, {"PATH=/usr/bin:/bin"}, "");
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "second");
  }
}

TEST(EncryptedBackupTarTest, PaxHeadersThatCannotBeFollowedAreRefused) {
  testkit::TempDir dir;
  struct Case {
    std::string records;
    std::string error;
  };
  const Case cases[] = {
      {"99 size=5\n", "malformed pax extended header"},
      {"10 size=5 ", "malformed pax extended header"},
      {"x size=5\n", "malformed pax extended header"},
      {"8 size5\n", "malformed pax extended header"},
      {pax_record("size", "5x"), "invalid size in a pax extended header"},
      {pax_record("size", ""), "invalid size in a pax extended header"},
      {pax_record("size", "-5"), "invalid size in a pax extended header"},
      {pax_record("size", "99999999999999999999"), "invalid size in a pax extended header"},
      {pax_record("size", std::to_string(max_tar_entry_size + 1)), "invalid size in a pax extended header"},
      {pax_record("GNU.sparse.major", "1") + pax_record("size", "5"), "sparse entries are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    auto path = dir / "pax.tar";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << archive_with_pax(c.records, "a.bin", 5, "hello");
    auto entries = read_tar_entries(path);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), c.error);
  }
}

}  // namespace
}  // namespace corvane::encrypted_backup
