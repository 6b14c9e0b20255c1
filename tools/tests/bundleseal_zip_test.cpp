// The ZIP's layout, read back with libzip as an independent reader and by
// walking its records by hand where a reader would hide the bytes.
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace tools_test {
namespace {

// ZIP numbers are little-endian. The cast to uint8_t stops a char above 0x7F from being
// sign-extended, and at() throws on a truncated archive instead of reading past its end.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b.at(at)) |
                                    (static_cast<std::uint8_t>(b.at(at + 1)) << 8));
}
// The bytes 50 4b 03 04 give 0x4b50 and 0x0403, joined as 0x04034b50. The upper half is widened
// first so that the shift happens in unsigned 32-bit arithmetic.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  return u16_at(b, at) | (std::uint32_t{u16_at(b, at + 2)} << 16);
}

// Negative window bits select raw DEFLATE without the zlib header and checksum, which is the form
// ZIP stores. The result is compared byte for byte, so level, memory level and strategy must all
// match those of the writer.
std::string raw_deflate_level6(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With a buffer of deflateBound size, a single deflate call with Z_FINISH can complete the
  // stream; total_out then gives the length to keep.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The defaulted comparison covers name and data, so whole entry lists can be compared, order
// included.
struct Entry {
  std::string name;
  std::string data;
  bool operator==(const Entry&) const = default;
};

// The entries of a ZIP as libzip reads them, in archive order.
std::vector<Entry> libzip_entries(const fs::path& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip refuse an archive whose local headers and central directory
  // disagree.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error("libzip cannot open the ZIP: " + std::to_string(error));
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    std::string data(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    // The buffer has the uncompressed size from the directory, so a shorter read means damaged or
    // missing data.
    if (file == nullptr || zip_fread(file, data.data(), data.size()) != static_cast<zip_int64_t>(data.size()))
      throw std::runtime_error(std::string("libzip cannot read ") + stat.name);
    zip_fclose(file);
    // stat.name points into memory owned by the archive, so it is copied into the entry before
    // zip_discard frees it.
    entries.push_back({stat.name, data});
  }
  zip_discard(archive);
  return entries;
}

class BundlesealZip : public ::testing::Test {
 protected:
  // Seals one plugin per test and keeps the resulting bytes in memory. The signature is read after
  // the run because bundleseal creates that file. If the run fails, the fatal assertion here keeps
  // the test body from starting.
  void SetUp() override {
    // A main.wasm large enough for DEFLATE to matter, and compressible.
    for (int i = 0; i < 4000; ++i) wasm_ += "\0asm block " + std::to_string(i % 97) + "\n";
    fs::path plugin = make_plugin(dir_.path(), toml_, wasm_);
    zip_path_ = dir_.path() / "plugin.zip";
    ChildResult result = run_bundleseal({plugin.string(), zip_path_.string()}, rfc8032_key_pair().secret);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    signature_text_ = read_file(plugin / "signature.sig");
    zip_ = read_file(zip_path_);
  }

  TempDir dir_;
  std::string toml_ = "[package]\nname = \"zipped\"\nversion = \"0.1.0\"\n";
  std::string wasm_;
  fs::path zip_path_;
  std::string signature_text_;
  std::string zip_;
};

TEST_F(BundlesealZip, IndependentReaderFindsTheThreeEntriesInOrder) {
  int error = 0;
  zip_t* archive = zip_open(zip_path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << "libzip error " << error;
  const std::vector<Entry> expected = {{"plugin.toml", toml_}, {"main.wasm", wasm_}, {"signature.sig", signature_text_}};
  ASSERT_EQ(zip_get_num_entries(archive, 0), 3);
  for (zip_uint64_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
    EXPECT_STREQ(stat.name, expected[i].name.c_str());
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(stat.encryption_method, ZIP_EM_NONE);
    EXPECT_EQ(stat.size, expected[i].data.size());

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits of the attributes hold the Unix mode: a regular file with permissions
    // 0644.
    EXPECT_EQ(attributes >> 16, 0100644u);

    // Starts at 1, so the 0 expected below must have been set by the call.
    zip_uint32_t comment_length = 1;
    zip_file_get_comment(archive, i, &comment_length, 0);
    EXPECT_EQ(comment_length, 0u);

  }
  int archive_comment_length = 1;
  zip_get_archive_comment(archive, &archive_comment_length, 0);
  EXPECT_EQ(archive_comment_length, 0);
  zip_discard(archive);
  EXPECT_EQ(libzip_entries(zip_path_), expected);
}

// Walks the archive from its first byte, with `at` as the current position. Each record must begin
// exactly where the previous one ended, so stray bytes between records show up as a wrong
// signature.
TEST_F(BundlesealZip, RecordsCarryTheFixedTimeModeAndLevel6Deflate) {
  const std::vector<std::string> contents = {toml_, wasm_, signature_text_};
  const std::vector<std::string> names = {"plugin.toml", "main.wasm", "signature.sig"};
  std::size_t at = 0;
  std::vector<std::uint32_t> local_offsets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    local_offsets.push_back(static_cast<std::uint32_t>(at));
    // Fatal, because the offsets that follow mean nothing if no local header starts here.
    ASSERT_EQ(u32_at(zip_, at), 0x04034b50u);
    EXPECT_EQ(u16_at(zip_, at + 6), 0u);       // no flags: no encryption, no data descriptor
    EXPECT_EQ(u16_at(zip_, at + 8), 8u);       // DEFLATE
    EXPECT_EQ(u16_at(zip_, at + 10), 0u);      // 00:00:00
    // The date packs years since 1980, month and day as (0 << 9) | (1 << 5) | 1 = 0x21.
    EXPECT_EQ(u16_at(zip_, at + 12), 0x0021u); // 1980-01-01
    std::uint32_t compressed = u32_at(zip_, at + 18);
    EXPECT_EQ(u32_at(zip_, at + 22), contents[i].size());
    std::uint16_t name_length = u16_at(zip_, at + 26);
    EXPECT_EQ(u16_at(zip_, at + 28), 0u);  // no extra field, so no ZIP64 record
    EXPECT_EQ(zip_.substr(at + 30, name_length), names[i]);
    // The fixed part of a local header is 30 bytes; for "plugin.toml" the data starts 30 + 11 = 41
    // bytes in.
    at += 30 + name_length;
    EXPECT_EQ(zip_.substr(at, compressed), raw_deflate_level6(contents[i]));
    at += compressed;
  }

  const std::size_t directory_offset = at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(u32_at(zip_, at), 0x02014b50u);
    EXPECT_EQ(u16_at(zip_, at + 4) >> 8, 3u);  // made on Unix, so the mode is read
    EXPECT_EQ(u16_at(zip_, at + 12), 0u);
    EXPECT_EQ(u16_at(zip_, at + 14), 0x0021u);
    EXPECT_EQ(u16_at(zip_, at + 30), 0u);  // extra field
    EXPECT_EQ(u16_at(zip_, at + 32), 0u);  // comment
    EXPECT_EQ(u32_at(zip_, at + 38), 0100644u << 16);
    EXPECT_EQ(u32_at(zip_, at + 42), local_offsets[i]);
    // A directory record has 46 fixed bytes plus the name. Extra field and comment are not added
    // since both were just checked to be empty.
    at += 46 + u16_at(zip_, at + 28);
  }
  ASSERT_EQ(u32_at(zip_, at), 0x06054b50u);
  EXPECT_EQ(u16_at(zip_, at + 10), 3u);
  // The directory's size for these names is 57 + 55 + 59 = 171 bytes.
  EXPECT_EQ(u32_at(zip_, at + 12), at - directory_offset);
  EXPECT_EQ(u32_at(zip_, at + 16), directory_offset);
  EXPECT_EQ(u16_at(zip_, at + 20), 0u);  // archive comment
  // The end record is 22 bytes without a comment, so nothing may follow it.
  EXPECT_EQ(at + 22, zip_.size());
}

// Checks the files as unpacked from the ZIP, not those on disk, since the archive is what gets
// shipped. The indexes rely on the order plugin.toml, main.wasm, signature.sig.
TEST_F(BundlesealZip, ZippedSignatureVerifiesTheZippedFiles) {
  std::vector<Entry> entries = libzip_entries(zip_path_);
  ASSERT_EQ(entries.size(), 3u);
  auto signature = base64_decode(entries[2].data);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(openssl_verifies(rfc8032_key_pair().public_key, manifest_of(entries[0].data, entries[1].data),
                               *signature));
}

}  // namespace
}  // namespace tools_test
