// A plugin ZIP is installed only when the tools a reviewer unpacks it with
// would find the same plugin in it. Each refused layout below is one of the
// ways a ZIP can show those tools one plugin.toml and a careless reader
// another; where that is the row's point, the row unpacks its ZIP with the
// tools and checks that they do find another plugin.toml.
#include "error_of.hpp"
#include "plugin_zip_fixture.hpp"
#include "zip_image.hpp"

#include <functional>

using namespace corvane;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

// Each reader is one bit, so a row can name several at once, as in unzip | python.
enum Reader : unsigned { unzip = 1, bsdtar = 2, bsdtar_pipe = 4, python = 8 };
constexpr Reader all_readers[] = {unzip, bsdtar, bsdtar_pipe, python};

// Names the tool in failure messages. The return after the switch serves values that are no single
// reader, such as two bits together.
const char* reader_name(Reader reader) {
  switch (reader) {
    case unzip: return "unzip";
    case bsdtar: return "bsdtar";
    case bsdtar_pipe: return "bsdtar reading a pipe";
    case python: return "Python's zipfile";
  }
  return "?";
}

// What the reader leaves as plugin.toml after unpacking the ZIP into a fresh
// folder: the text of a file, a note for a link, nothing when there is none.
std::optional<std::string> unpacked_manifest(Reader reader, const fs::path& zip, const fs::path& into) {
  // The tools' exit codes are left unread. Some of them complain about an odd ZIP and still unpack
  // it, so only what lies in the folder afterwards counts.
  fs::create_directories(into);
  switch (reader) {
    // With -o unzip overwrites without asking, so an entry that lands on an existing plugin.toml
    // replaces it instead of waiting for an answer.
    case unzip: run_program("/usr/bin/unzip", {"-o", "-qq", zip.string(), "-d", into.string()}, {}, ""); break;
    case bsdtar: run_program("/usr/bin/bsdtar", {"-xf", zip.string(), "-C", into.string()}, {}, ""); break;
    case bsdtar_pipe:  // from a file bsdtar reads the directory; from a pipe, the local headers
      // The two paths go in as the shell's $0 and $1 and not as part of the command text, so they
      // need no escaping of their own.
      run_program("/bin/sh", {"-c", "/bin/cat \"$0\" | /usr/bin/bsdtar -xf - -C \"$1\"", zip.string(), into.string()}, {}, "");
      break;
    case python:
      run_program("/usr/bin/python3",
                  {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", zip.string(), into.string()},
                  {}, "");
      break;
  }
  const fs::path manifest = into / "plugin.toml";
  // Links come first because is_regular_file follows them: a link to a file would pass for a file,
  // and a dangling one for nothing at all.
  if (fs::is_symlink(manifest)) return "a link to " + fs::read_symlink(manifest).string();
  if (!fs::is_regular_file(manifest)) return std::nullopt;
  return read_text(manifest);
}

// Builds the extra field 0x0001: its number, its length and the values of 8 bytes each. Two values
// give a length of 16 and 20 bytes in all. The format wants the size before the compressed size,
// and callers must keep that order.
std::string zip64_field(std::initializer_list<std::uint64_t> values) {
  ZipBytes out;
  out.u16(0x0001).u16(8 * values.size());
  for (std::uint64_t v : values) out.u64(v);
  return out.str();
}

// Builds the extra field 0x7075, which gives an entry a second name. Its length covers a version
// byte, a CRC of four bytes and the path: 16 for "plugin.toml". The CRC is that of the name in the
// header, and readers that know the field heed it only when the two match.
std::string unicode_path_field(std::string_view header_name, std::string_view path) {
  ZipBytes out;
  out.u16(0x7075).u16(5 + path.size()).text("\x01").u32(zip_crc(header_name)).text(path);
  return out.str();
}

// Signature, CRC, compressed size and size, four bytes each and 16 in all. The rows below that
// damage a descriptor count on this order.
std::string descriptor_of(const ZipHeader& header) {
  return ZipBytes().u32(0x08074b50).u32(header.crc).u32(header.compressed).u32(header.size).str();
}

// Gives an item's sizes only after its data, as streaming writers do.
void move_sizes_behind(ZipItem& item) {
  // Bit 3 of the flags says that a descriptor follows the data. It is set in both headers, as
  // flags that differ are refused for a reason of their own.
  item.local.flags = item.central.flags = item.central.flags | 8;
  item.descriptor = descriptor_of(item.central);
  // Only the local header is cleared; the directory entry keeps the real values, which the
  // descriptor repeats.
  item.local.crc = item.local.compressed = item.local.size = 0;
}

// Overwrites two bytes in place, low byte first as ZIP stores them: 52 becomes 34 00 in hex. Both
// at and at + 1 must lie inside the string.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Has the same name and version as the signed manifest but asks for all hosts, so a tool that
// unpacks this one has visibly been given another plugin.
const std::string other_manifest = manifest_text("p", "1.0.0", "[permissions]\nhosts = [\"*\"]\n");

// Adds ZIP images that a test can alter piece by piece to the signed folder and the verification
// of PluginZip.
class PluginZipLayout : public PluginZip {
 protected:
  // The signed plugin's three entries, deflated, and a stored README.
  ZipImage signed_image() {
    // Called for the signed folder it leaves behind. The ZIP it writes is not used here; the image
    // is put together anew from the folder's files.
    signed_zip();
    ZipImage image;
    for (auto& [name, data] : entries_of()) image.items.push_back(zip_item(name, data));
    // The README is the entry at index 3 and the only stored one. Rows that need data to stand in
    // the file byte for byte, or the rules for stored entries, use it.
    image.items.push_back(zip_item("README", "read me", false));
    return image;
  }
  // Every call overwrites the same case.zip, so a path returned earlier then names the newer
  // bytes.
  fs::path write(const std::string& bytes) {
    write_text(work / "case.zip", bytes);
    return work / "case.zip";
  }
  std::string signed_manifest() { return read_text(work / "p" / "plugin.toml"); }
};

// Finds the first entry with this name in its directory header, whatever its local header says.
// The reference points into image.items, so adding an item may invalidate it. An unknown name
// throws, which fails the test at the faulty row.
ZipItem& item(ZipImage& image, std::string_view name) {
  for (ZipItem& i : image.items)
    if (i.central.name == name) return i;
  throw std::logic_error("no such item");
}

}  // namespace

// Every row alters a copy of one signed image and must be refused with exactly its own message.
// Where a row names readers, each of them must also unpack a plugin.toml other than the signed
// one.
TEST_F(PluginZipLayout, RefusesAZipThatOtherReadersReadOtherwise) {
  const ZipImage base = signed_image();
  const std::string differently = "invalidPluginZip::other ZIP tools would read this ZIP differently: ";
  const ZipItem hidden = zip_item("plugin.toml", other_manifest);
  // These three offsets come from the unaltered image. Expected messages use them, so they hold
  // only for rows that leave everything before that place at its length.
  const std::uint64_t directory_at = base.directory().directory_offset;
  const std::uint64_t readme_at = base.offsets()[3];
  // The entry at index 2 starts where main.wasm ends, which is where the gap row puts its four
  // extra bytes.
  const std::uint64_t after_wasm = base.offsets()[2];
  using Build = std::function<std::string(ZipImage&)>;
  // Turns a change to the image into a Build that lays the image out afterwards. Rows that must
  // patch finished bytes are written as a Build themselves.
  auto edit = [](std::function<void(ZipImage&)> change) -> Build {
    return [change](ZipImage& z) {
      change(z);
      return z.bytes();
    };
  };
  // The image's own directory entries, written again at `at` after an
  // unsigned plugin.toml: the second directory a careless ZIP carries.
  auto second_directory = [&hidden](const ZipImage& z, std::uint64_t at) {
    // The hidden record is to stand at `at` with the new directory right behind it, so that
    // directory starts at `at` plus the record's size.
    std::string out = zip_local_record(hidden);
    std::string directory = zip_central_record(hidden, static_cast<std::uint32_t>(at));
    auto offsets = z.offsets();
    // Starts at 1 to leave out the signed plugin.toml, whose place the hidden one takes. The count
    // in the end record thus stays at z.items.size(), and the other entries still point to their
    // original data.
    for (std::size_t i = 1; i < z.items.size(); ++i) directory += zip_central_record(z.items[i], static_cast<std::uint32_t>(offsets[i]));
    return std::pair{out + directory, ZipEnd{z.items.size(), directory.size(), at + out.size()}};
  };
  struct Row {
    std::string label;
    Build build;
    std::string error;
    // Zero runs no tool and claims nothing about what the tools do with the row.
    unsigned readers = 0;  // the tools that unpack another plugin.toml from it
  };
  const std::vector<Row> rows = {
      {"a second directory in the archive comment",
       [&](ZipImage& z) {
         // With no comment set yet, the laid out ZIP ends exactly where the comment will begin, so
         // its size is the offset at which these records will lie.
         auto [records, end] = second_directory(z, z.bytes().size());
         z.comment = records + zip_end_record(end, 0);
         return z.bytes();
       },
       differently + "the archive comment holds a second end record", unzip | bsdtar | python},
      {"a record signature in the archive comment", edit([](ZipImage& z) { z.comment = "see PK\x01\x02"; }),
       differently + "the archive comment holds a ZIP record signature"},
      {"a second directory behind a ZIP64 end record",
       [&](ZipImage& z) {
         ZipEnd classic = z.directory();
         std::uint64_t at = classic.directory_offset + classic.directory_size;
         auto [records, end] = second_directory(z, at);
         // The hidden record and its directory go right behind the real directory, and the ZIP64
         // records behind those; their own offset is therefore at + records.size().
         z.before_end = records + zip64_end_records(end, at + records.size());
         // The plain end record is pinned to the signed directory, so the two end records point to
         // different ones.
         z.end = classic;
         return z.bytes();
       },
       differently + "the end record and the ZIP64 end record give different directories", bsdtar | python},
      {"an unsigned plugin.toml between the last entry and the directory",
       edit([&](ZipImage& z) { z.before_directory = zip_local_record(hidden); }),
       differently + fmt::format("{} bytes at offset {} belong to no entry", zip_local_record(hidden).size(), directory_at),
       bsdtar_pipe},
      {"bytes before the first entry", edit([](ZipImage& z) { z.prefix = "#!stub\n"; }),
       differently + "7 bytes at offset 0 belong to no entry"},
      {"bytes between two entries", edit([](ZipImage& z) { item(z, "main.wasm").descriptor = "gap!"; }),
       differently + fmt::format("4 bytes at offset {} belong to no entry", after_wasm)},
      {"an entry inside another entry's data",
       edit([&](ZipImage& z) {
         ZipItem inner = zip_item("notes", "n", false);
         // Stored, not deflated, so that the inner record stands readable inside the README's
         // data.
         item(z, "README") = zip_item("README", zip_local_record(inner), false);
         inner.laid_out = false;
         // A local header has 30 fixed bytes and then the name, here the 6 of "README", so this is
         // the first byte of the README's data.
         inner.offset = static_cast<std::uint32_t>(readme_at + 30 + 6);
         z.items.push_back(inner);
       }),
       differently + "notes overlaps the entry before it"},
      {"bytes after the archive comment", [](ZipImage& z) { return z.bytes() + "xyz"; },
       differently + "3 bytes follow the archive comment"},
      {"an archive comment longer than the file",
       [](ZipImage& z) {
         z.comment = "note";
         std::string bytes = z.bytes();
         // The comment's length is the last field before the comment: 4 bytes of "note" and 2 of
         // the field from the end. Saying 9 makes it run 5 bytes past the end.
         put_u16(bytes, bytes.size() - 4 - 2, 9);
         return bytes;
       },
       differently + "the archive comment runs past the end of the file"},
      {"a local header that names another entry",
       edit([](ZipImage& z) {
         ZipItem& readme = item(z, "README");
         readme = zip_item("README", other_manifest, false);
         // Set after the item is replaced, or the new item would overwrite it. The directory goes
         // on calling this entry README.
         readme.local.name = "plugin.toml";
       }),
       differently + "the local header of README gives the name plugin.toml", bsdtar | bsdtar_pipe},
      {"a local header with other flags", edit([](ZipImage& z) { item(z, "plugin.toml").local.flags = 0x0800; }),
       differently + "the local header of plugin.toml gives other flags than its directory entry"},
      {"a local header with another method", edit([](ZipImage& z) { item(z, "plugin.toml").local.method = 0; }),
       differently + "the local header of plugin.toml gives another compression method than its directory entry"},
      {"a local header with another CRC", edit([](ZipImage& z) { item(z, "main.wasm").local.crc ^= 1; }),
       differently + "the local header of main.wasm gives another CRC than its directory entry"},
      {"a local header with another size", edit([](ZipImage& z) { item(z, "main.wasm").local.size += 1; }),
       differently + "the local header of main.wasm gives other sizes than its directory entry"},
      {"a data descriptor that disagrees",
       edit([](ZipImage& z) {
         ZipItem& toml = item(z, "plugin.toml");
         move_sizes_behind(toml);
         // Byte 4 is the first of the CRC, behind the signature. The descriptor must have been
         // made by the line above before it can be altered.
         toml.descriptor[4] ^= 1;
       }),
       differently + "the data descriptor of plugin.toml disagrees with its directory entry"},
      {"a data descriptor without its signature",
       edit([](ZipImage& z) {
         ZipItem& toml = item(z, "plugin.toml");
         move_sizes_behind(toml);
         // Leaves the 12 bytes of values, which are correct, so only the absent signature is at
         // issue.
         toml.descriptor.erase(0, 4);
       }),
       differently + "the data descriptor of plugin.toml is missing or has no signature"},
      {"a stored entry that gives its sizes after its data", edit([](ZipImage& z) { move_sizes_behind(item(z, "README")); }),
       differently + "the stored entry README gives its sizes only after its data"},
      {"a stored entry with two sizes",
       edit([](ZipImage& z) {
         ZipItem& readme = item(z, "README");
         // The data has 7 bytes and the compressed size still says so. Both headers get the same
         // 6, so they agree with each other and only the rule for stored entries is broken.
         readme.local.size = readme.central.size = 6;
       }),
       differently + "the stored entry README gives two different sizes"},
      {"compressed data that goes on after its stream",
       edit([](ZipImage& z) {
         ZipItem& toml = item(z, "plugin.toml");
         toml.data += "tail";
         // Both headers count the 4 added bytes, so there is no gap and no disagreement between
         // them; the surplus shows only where the deflate stream ends.
         toml.local.compressed = toml.central.compressed = static_cast<std::uint32_t>(toml.data.size());
       }),
       differently + "the compressed data of plugin.toml goes on after its stream ends"},
      {"a name with a NUL byte", edit([&](ZipImage& z) { z.items.push_back(zip_item(std::string("plugin.toml\0.txt", 16), other_manifest)); }),
       differently + "an entry name holds a NUL byte, where other tools end the name", unzip | bsdtar | bsdtar_pipe | python},
      {"a Unicode path field that renames an entry",
       edit([](ZipImage& z) {
         ZipItem& readme = item(z, "README");
         readme = zip_item("README", other_manifest, false);
         // The CRC is that of "README" and so fits the header, which makes readers take the
         // field's path as the name. Both headers carry it, so they do not differ.
         readme.local.extra = readme.central.extra = unicode_path_field("README", "plugin.toml");
       }),
       differently + "the Unicode path field of the directory entry of README names another entry", unzip | bsdtar | bsdtar_pipe},
      {"a name that climbs out of the folder", edit([](ZipImage& z) { z.items.push_back(zip_item("../plugin.toml", other_manifest)); }),
       "invalidPluginZip::the ZIP holds more than one entry named ../plugin.toml", unzip | python},
      {"a ZIP64 field that gives another size",
       edit([](ZipImage& z) {
         ZipItem& wasm = item(z, "main.wasm");
         // The header still holds its real size, so the field is not filling in for it but
         // contradicts it by one.
         wasm.central.extra = zip64_field({wasm.central.size + 1, wasm.central.compressed});
       }),
       differently + "the ZIP64 field of the directory entry of main.wasm gives other values than its header"},
      {"a ZIP64 field longer than the header's fields",
       edit([](ZipImage& z) {
         ZipItem& wasm = item(z, "main.wasm");
         // The first two values are right; the third has no saturated or matching size field in
         // the header to belong to.
         wasm.local.extra = zip64_field({wasm.local.size, wasm.local.compressed, 0});
       }),
       differently + "the ZIP64 field of the local header of main.wasm holds more than its header's fields"},
      {"a saturated size without a ZIP64 field", edit([](ZipImage& z) { item(z, "main.wasm").central.size = 0xFFFFFFFF; }),
       differently + "the directory entry of main.wasm leaves a size to a ZIP64 field it does not carry"},
      {"an extra field that runs past its end", edit([](ZipImage& z) { item(z, "main.wasm").central.extra = std::string("UT\x09\x00\x01\x02\x03", 7); }),
       differently + "an extra field of the directory entry of main.wasm runs past its end"},
      {"one extra field given twice",
       edit([](ZipImage& z) {
         ZipItem& readme = item(z, "README");
         // Each field alone would be fine, as it repeats the entry's own name. Only the repetition
         // is wrong.
         readme.central.extra = unicode_path_field("README", "README") + unicode_path_field("README", "README");
       }),
       differently + "the directory entry of README carries the extra field 0x7075 twice"},
      {"a record signature inside an entry comment", edit([](ZipImage& z) { item(z, "README").comment = "see PK\x05\x06"; }),
       differently + "the directory entry of README holds a ZIP record signature"},
      {"an end record that counts fewer entries",
       edit([](ZipImage& z) {
         ZipEnd end = z.directory();
         // The directory keeps its four entries and its size, while the end record now counts
         // three.
         end.entries -= 1;
         z.end = end;
       }),
       differently + "the central directory holds more than the entries the end record counts"},
      {"an end record with two entry counts",
       [](ZipImage& z) {
         std::string bytes = z.bytes();
         // Without a comment the end record is the last 22 bytes. Its count for this disk is at
         // offset 8 and the total at 10, so this gives 3 against 4.
         put_u16(bytes, bytes.size() - 22 + 8, 3);
         return bytes;
       },
       differently + "the end record gives two different entry counts"},
      {"a directory that does not end where the end record begins",
       edit([](ZipImage& z) {
         ZipEnd end = z.directory();
         end.directory_size -= 1;
         z.end = end;
       }),
       differently + "the central directory does not end where the end record begins"},
      {"a ZIP64 end record with data of its own",
       edit([](ZipImage& z) {
         ZipEnd end = z.directory();
         z.before_end = zip64_end_records(end, end.directory_offset + end.directory_size);
         // The field at offset 4 gives the record's length without its first 12 bytes: 44 for the
         // plain 56 bytes. 52 claims 8 bytes more.
         put_u16(z.before_end, 4, 52);
       }),
       differently + "the ZIP64 end record carries data of its own"},
      {"a ZIP64 end record away from its locator",
       edit([](ZipImage& z) {
         ZipEnd end = z.directory();
         std::string records = zip64_end_records(end, end.directory_offset + end.directory_size);
         // The record takes 56 bytes and the locator follows. The gap goes between them, so the
         // offset in the locator still leads to the record.
         z.before_end = records.substr(0, 56) + "gap!" + records.substr(56);
       }),
       differently + "the ZIP64 end record does not lie right before its locator"},
      {"a ZIP on two disks",
       [](ZipImage& z) {
         std::string bytes = z.bytes();
         // Offset 4 of the end record holds the number of this disk, which is 0 in a ZIP of one
         // piece.
         put_u16(bytes, bytes.size() - 22 + 4, 1);
         return bytes;
       },
       "invalidPluginZip::not a valid ZIP file: the ZIP spans more than one disk"},
      {"plugin.toml stored as a symbolic link", edit([](ZipImage& z) { item(z, "plugin.toml").external = 0120777u << 16; }),
       "invalidPluginZip::plugin.toml is stored as a folder or a link, not as a file", unzip | bsdtar},
  };
  // Numbers the folders across all rows, so that a plugin.toml left by an earlier tool cannot be
  // taken for this one's.
  int unpacked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A build changes the image it is given, so each row gets its own copy.
    ZipImage image = base;
    const fs::path zip = write(row.build(image));
    EXPECT_EQ(error_of(verify(zip)), row.error);
    for (Reader reader : all_readers) {
      if (!(row.readers & reader)) continue;
      auto manifest = unpacked_manifest(reader, zip, work / ("unpacked-" + std::to_string(++unpacked)));
      // A missing plugin.toml fails as well as the signed one. A link passes, since its note
      // differs from the signed text.
      EXPECT_TRUE(manifest.has_value() && *manifest != signed_manifest())
          << reader_name(reader) << " unpacks the signed plugin.toml, or none";
    }
  }
  // Verification works under the test's own TMPDIR, so a folder left behind by a refusal would be
  // counted here.
  EXPECT_EQ(temp_folders(), 0u);
}

TEST_F(PluginZipLayout, AcceptsTheLayoutsOfOrdinaryWriters) {
  const ZipImage base = signed_image();
  struct Row {
    std::string label;
    std::function<void(ZipImage&)> change;
  };
  const std::vector<Row> rows = {
      {"as it is", [](ZipImage&) {}},
      {"an archive comment", [](ZipImage& z) { z.comment = "packed by hand"; }},
      {"ZIP64 end records that the end record leaves its values to",
       [](ZipImage& z) {
         ZipEnd end = z.directory();
         z.before_end = zip64_end_records(end, end.directory_offset + end.directory_size);
         // The highest values of the fields mean that the real ones are in the ZIP64 record. They
         // are set last, after the true directory has been read into end.
         z.end = ZipEnd{0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
       }},
      {"ZIP64 end records that repeat the end record",
       [](ZipImage& z) {
         ZipEnd end = z.directory();
         z.before_end = zip64_end_records(end, end.directory_offset + end.directory_size);
         z.end = end;
       }},
      {"sizes given after the data", [](ZipImage& z) {
         // The README is left out: it is stored, and a stored entry with its sizes behind the data
         // is refused.
         for (const char* name : {"plugin.toml", "main.wasm", "signature.sig"}) move_sizes_behind(item(z, name));
       }},
      {"sizes in ZIP64 fields",
       [](ZipImage& z) {
         for (ZipHeader* header : {&item(z, "main.wasm").local, &item(z, "main.wasm").central}) {
           // The field must take the real sizes before the next line saturates them. Both headers
           // are treated alike, as each has to resolve to the same sizes.
           header->extra = zip64_field({header->size, header->compressed});
           header->size = header->compressed = 0xFFFFFFFF;
         }
       }},
      {"a Unicode path field that repeats the name",
       [](ZipImage& z) { item(z, "plugin.toml").central.extra = unicode_path_field("plugin.toml", "plugin.toml"); }},
      {"time stamps that differ between the headers",
       [](ZipImage& z) {
         // The lengths are given because the texts hold NUL bytes. The two fields differ in
         // length, 9 bytes here and 5 in the directory, plus 4 each for number and length, and
         // must still be accepted.
         item(z, "plugin.toml").local.extra = std::string("UT\x09\x00\x03\x01\x02\x03\x04\x05\x06\x07\x08", 13);
         item(z, "plugin.toml").central.extra = std::string("UT\x05\x00\x03\x01\x02\x03\x04", 9);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ZipImage image = base;
    row.change(image);
    auto folder = verify(write(image.bytes()));
    ASSERT_TRUE(folder) << folder.error();
    // Read from the folder that verification returns, so the right file must have been unpacked
    // and not just the ZIP accepted.
    EXPECT_EQ(read_text(fs::path(*folder) / "plugin.toml"), signed_manifest());
  }
}

TEST_F(PluginZipLayout, AcceptsTheZipsOfCommonTools) {
  // Needed for the signed files in p; each tool below packs them into a ZIP of its own.
  signed_zip();
  const fs::path folder = work / "p";
  struct Row {
    std::string label;
    fs::path program;
    std::vector<std::string> args;
  };
  const std::string zip = (work / "made.zip").string();
  // Entries are written as streams with force_zip64, which makes zipfile use ZIP64 fields even for
  // small files, and an archive comment is added.
  const char* python_writer =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for name in ('plugin.toml', 'main.wasm', 'signature.sig'):\n"
      "    with open(sys.argv[2] + '/' + name, 'rb') as f, z.open(name, 'w', force_zip64=True) as out:\n"
      "      out.write(f.read())\n"
      "  z.comment = b'made with zipfile'\n";
  const Row rows[] = {
      {"Info-ZIP zip", "/usr/bin/zip", {"-q", "-j", zip, (folder / "plugin.toml").string(), (folder / "main.wasm").string(),
                                        (folder / "signature.sig").string()}},
      {"bsdtar", "/usr/bin/bsdtar", {"--format", "zip", "-cf", zip, "-C", folder.string(), "plugin.toml", "main.wasm", "signature.sig"}},
      {"Python's zipfile with ZIP64 fields", "/usr/bin/python3", {"-c", python_writer, zip, folder.string()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // zip adds to an archive that already exists, so one left by an earlier row would mix two
    // writers' layouts.
    fs::remove(zip);
    ProgramRun made = run_program(row.program, row.args, {}, "");
    // Stops when a tool is absent or fails, before its missing ZIP could look like a refusal by
    // the verifier.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto unpacked = verify(zip);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(read_text(fs::path(*unpacked) / "plugin.toml"), read_text(folder / "plugin.toml"));
  }
}
