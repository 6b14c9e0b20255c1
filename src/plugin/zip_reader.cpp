/*
 * Takes the structure of a ZIP file apart and refuses it when its records contradict each other
 * about what the archive holds. Archive::open works from the end of the file: the end records
 * place the central directory, the directory yields the entries, each local header shows where the
 * entry's data lies, and a last pass checks that these parts fill the file without gaps. Each step
 * builds on values the earlier ones have checked or filled in, so their order matters. Entry data
 * is neither inflated nor held against its CRC here.
 */
#include "plugin/zip_reader.hpp"

#include "plugin/zip_bytes.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace corvane::plugin::zip {
namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t descriptor_signature = 0x08074b50;

constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
// The 4-byte signature and the 8 bytes of the size field itself do not count, which leaves 44.
constexpr std::uint64_t zip64_end_record_body = zip64_end_record_size - 12;  // what its size field counts
constexpr std::size_t max_comment = 0xFFFF;

constexpr std::uint16_t flag_encrypted = 1 << 0;
constexpr std::uint16_t flag_descriptor = 1 << 3;
constexpr std::uint16_t flag_strong_encryption = 1 << 6;
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t zip64_extra = 0x0001;
constexpr std::uint16_t unicode_path_extra = 0x7075;
// A classic field with all bits set says that the real value is in a ZIP64 field or record.
constexpr std::uint16_t saturated16 = 0xFFFF;
constexpr std::uint32_t saturated32 = 0xFFFFFFFF;

// The second half of every record signature after "PK": local and central
// headers, the end records, the data descriptor, and the archive extra data
// and digital signature records of the format.
constexpr std::array<std::array<std::uint8_t, 2>, 8> record_kinds{
    {{1, 2}, {3, 4}, {5, 6}, {6, 6}, {6, 7}, {7, 8}, {6, 8}, {5, 5}}};

// Gives the position of the first signature at or after `from`. Writing the bound as `at + 4 <=
// size` keeps it right for spans shorter than four bytes, where a subtraction would wrap.
std::optional<std::size_t> find_record_signature(std::span<const std::uint8_t> bytes, std::size_t from = 0) {
  for (std::size_t at = from; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || bytes[at + 1] != 'K') continue;
    for (const auto& kind : record_kinds)
      if (bytes[at + 2] == kind[0] && bytes[at + 3] == kind[1]) return at;
  }
  return std::nullopt;
}

// The caller must make sure that four bytes follow `at`, because subspan does not check its range.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  Cursor in(bytes.subspan(at, 4));
  return in.u32();
}

// Reads a part of the ZIP's structure; a failure means the ZIP is cut off
// or unreadable.
ErrorOr<Bytes> read_structure(int fd, std::uint64_t offset, std::size_t length, std::uint64_t file_size,
                              std::string_view what) {
  // Comparing with what is left after `offset` avoids a sum that could wrap. In a file of 100
  // bytes, 20 bytes at offset 90 are refused because only 10 are left.
  if (offset > file_size || length > file_size - offset) return malformed(fmt::format("{} lies past the end of the file", what));
  auto bytes = read_at(fd, offset, length);
  if (!bytes) return malformed(fmt::format("cannot read {}: {}", what, bytes.error()));
  return bytes;
}

// Holds the classic end record or the ZIP64 one; the fields have the wider form's range, so later
// steps need not know which it was.
struct EndRecord {
  std::uint64_t disk = 0;
  std::uint64_t directory_disk = 0;
  std::uint64_t disk_entries = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t offset = 0;  // where the end records begin: the ZIP64 record when there is one
};

// The spans point into the buffer given to parse_extras, which must outlive them. A field that is
// present but empty differs from an absent one: read_local_header picks the width of the data
// descriptor by presence alone.
struct Extras {
  std::optional<std::span<const std::uint8_t>> zip64;
  std::optional<std::span<const std::uint8_t>> unicode_path;
};

// Walks the fields as id, length and data, and keeps the two kinds that can change how an entry is
// read. Other ids are stepped over, but their lengths must still fit, since one wrong length would
// shift every field after it.
ErrorOr<Extras> parse_extras(std::span<const std::uint8_t> extra, std::string_view place) {
  Extras out;
  Cursor in(extra);
  while (in.left() > 0) {
    if (in.left() < 4) return ambiguous(fmt::format("the extra field of {} ends inside a header", place));
    std::uint16_t id = in.u16();
    std::uint16_t length = in.u16();
    if (length > in.left()) return ambiguous(fmt::format("an extra field of {} runs past its end", place));
    auto data = in.bytes(length);
    auto* slot = id == zip64_extra ? &out.zip64 : id == unicode_path_extra ? &out.unicode_path : nullptr;
    if (slot == nullptr) continue;
    // An empty first field fills the slot as well, so a second one is refused even then.
    if (*slot) return ambiguous(fmt::format("{} carries the extra field {:#06x} twice", place, id));
    *slot = data;
  }
  return out;
}

// The Unicode path field renames the entry for the readers that honour it.
ErrorOr<void> check_unicode_path(const Extras& extras, std::string_view name, std::string_view place) {
  if (!extras.unicode_path) return {};
  Cursor in(*extras.unicode_path);
  auto version = in.bytes(1);
  in.u32();  // the CRC of the header's name, which readers check before they use the field
  auto path = in.bytes(in.left());
  // The short-read test must come first: with an empty field `version` has no element to look at.
  if (in.short_read() || version[0] != 1 || as_text(path) != name)
    return ambiguous(fmt::format("the Unicode path field of {} names another entry", place));
  return {};
}

// A 64-bit value that stands in for a saturated header field.
struct Wide {
  // Bound to the caller's variable, so widen() puts the 64-bit value straight into it.
  std::uint64_t& value;
  // Worked out from the header's own value while the list is built, before widen() overwrites
  // anything.
  bool saturated;
  std::size_t width;  // 8, or 4 for a disk number
};

std::uint64_t take(Cursor& in, std::size_t width) { return width == 8 ? in.u64() : in.u32(); }

// Readers take the ZIP64 field two ways: one value for each saturated header
// field in turn, as the format says, or the values of the fields in their
// order whatever the header holds (Python's zipfile writes both sizes into
// every local header it marks ZIP64). Each field must come out the same
// both ways.
ErrorOr<void> widen(const Extras& extras, std::initializer_list<Wide> fields, std::string_view place) {
  // An absent field counts as an empty one: a header without saturated values passes, and one with
  // a saturated value is refused for want of bytes.
  const std::span<const std::uint8_t> field = extras.zip64.value_or(std::span<const std::uint8_t>{});
  Cursor by_saturation(field);
  Cursor by_position(field);
  bool positional = true;
  for (const Wide& wide : fields) {
    std::optional<std::uint64_t> listed;
    // Once a value does not fit, reading by position stops for good. Take a 12-byte field that
    // holds a size and a disk number: after the size, 4 bytes are left, too few for the compressed
    // size. Without the memory in `positional`, the disk number would then be read by a rule that
    // has already lost its place.
    positional = positional && by_position.left() >= wide.width;
    if (positional) listed = take(by_position, wide.width);
    if (wide.saturated) {
      if (by_saturation.left() < wide.width)
        return ambiguous(fmt::format("{} leaves a size to a ZIP64 field it does not carry", place));
      wide.value = take(by_saturation, wide.width);
    }
    // This runs after the saturated value is filled in, so it compares final values. If the header
    // gives size 500 and leaves only the compressed size to the field, the field's first value,
    // say 5000000000, is read by position as the size, and the entry is refused.
    if (listed && *listed != wide.value)
      return ambiguous(fmt::format("the ZIP64 field of {} gives other values than its header", place));
  }
  // It is enough that one way of reading uses up the field. With neither size saturated but both
  // listed, the first cursor still has 16 bytes left and the second has none, which is accepted.
  if (by_saturation.left() != 0 && by_position.left() != 0)
    return ambiguous(fmt::format("the ZIP64 field of {} holds more than its header's fields", place));
  return {};
}

// The classic value must either equal the ZIP64 one or be saturated. For 70000 entries, 65535
// agrees and 3 does not.
bool agrees(std::uint64_t classic, std::uint64_t wide, std::uint64_t saturated) {
  return classic == wide || classic == saturated;
}

// Finds the end record, checks that its comment closes the file, and returns the ZIP64 record
// instead when a locator stands right before it. Both forms must then describe the same directory.
ErrorOr<EndRecord> read_end_records(int fd, std::uint64_t file_size) {
  if (file_size < end_record_size) return malformed("there is no end of central directory record");
  // A comment is at most 65535 bytes long, so an end record that closes the file starts within the
  // last 65557 bytes.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_record_size + max_comment));
  const std::uint64_t tail_start = file_size - tail_size;
  Bytes tail = TRY(read_structure(fd, tail_start, tail_size, file_size, "the end of the file"));
  // Every reader searches backwards for the signature; the last one wins.
  std::optional<std::size_t> found;
  // The decrement happens in the test, so the search runs from `tail_size - 22` down to and
  // including 0 without the unsigned index wrapping inside the body. Each position leaves room for
  // a whole record, so the fields read below cannot come up short.
  for (std::size_t at = tail_size - end_record_size + 1; at-- > 0;) {
    if (u32_at(tail, at) == end_signature) {
      found = at;
      break;
    }
  }
  if (!found) return malformed("there is no end of central directory record");
  Cursor in(std::span<const std::uint8_t>(tail).subspan(*found + 4));
  EndRecord end;
  end.disk = in.u16();
  end.directory_disk = in.u16();
  end.disk_entries = in.u16();
  end.entries = in.u16();
  end.directory_size = in.u32();
  end.directory_offset = in.u32();
  const std::size_t comment_length = in.u16();
  end.offset = tail_start + *found;
  // Only the comment is left in the cursor here, so its stated length must match exactly.
  if (comment_length != in.left())
    return ambiguous(comment_length < in.left() ? fmt::format("{} bytes follow the archive comment", in.left() - comment_length)
                                                : std::string("the archive comment runs past the end of the file"));
  if (find_record_signature(in.bytes(comment_length)))
    return ambiguous("the archive comment holds a ZIP record signature");
  // An earlier end record whose comment reaches the end of the file would
  // hold this one in its comment: readers that search backwards take this
  // one, readers that check the comment's length take that one.
  for (std::size_t at = 0; at < *found; ++at) {
    // `at` is below `*found`, so a full 22-byte record fits here too, and its last two bytes are
    // the comment length. In a tail of 100 bytes, a signature at 40 with a comment length of 38
    // reaches the end, 40 + 22 + 38, and is refused.
    if (u32_at(tail, at) != end_signature) continue;
    Cursor earlier(std::span<const std::uint8_t>(tail).subspan(at + end_record_size - 2, 2));
    if (at + end_record_size + earlier.u16() == tail_size) return ambiguous("the archive comment holds a second end record");
  }

  // With fewer than 20 bytes before the end record there can be no locator, and the subtraction
  // below would wrap.
  if (end.offset < zip64_locator_size) return end;
  Bytes locator = TRY(read_structure(fd, end.offset - zip64_locator_size, zip64_locator_size, file_size, "the ZIP64 locator"));
  Cursor at_locator(locator);
  // Without a locator the classic values stand as they are, even saturated ones: 65535 entries
  // then means just that many.
  if (at_locator.u32() != zip64_locator_signature) return end;
  std::uint32_t record_disk = at_locator.u32();
  std::uint64_t record_offset = at_locator.u64();
  std::uint32_t disks = at_locator.u32();
  if (record_disk != 0 || disks > 1) return malformed("the ZIP spans more than one disk");
  // The size test comes first to keep the subtraction from wrapping. For an end record at 1000 the
  // locator starts at 980 and the ZIP64 record must start at 924.
  if (end.offset < zip64_locator_size + zip64_end_record_size ||
      record_offset != end.offset - zip64_locator_size - zip64_end_record_size)
    return ambiguous("the ZIP64 end record does not lie right before its locator");
  Bytes record = TRY(read_structure(fd, record_offset, zip64_end_record_size, file_size, "the ZIP64 end record"));
  Cursor wide(record);
  if (wide.u32() != zip64_end_signature) return malformed("the ZIP64 locator points at no ZIP64 end record");
  if (wide.u64() != zip64_end_record_body) return ambiguous("the ZIP64 end record carries data of its own");
  wide.u16();  // made by
  wide.u16();  // needed to extract
  EndRecord end64;
  end64.disk = wide.u32();
  end64.directory_disk = wide.u32();
  end64.disk_entries = wide.u64();
  end64.entries = wide.u64();
  end64.directory_size = wide.u64();
  end64.directory_offset = wide.u64();
  // The directory has to end at the ZIP64 record, not at the classic one behind it.
  end64.offset = record_offset;
  if (!agrees(end.disk, end64.disk, saturated16) || !agrees(end.directory_disk, end64.directory_disk, saturated16) ||
      !agrees(end.disk_entries, end64.disk_entries, saturated16) || !agrees(end.entries, end64.entries, saturated16) ||
      !agrees(end.directory_size, end64.directory_size, saturated32) ||
      !agrees(end.directory_offset, end64.directory_offset, saturated32))
    return ambiguous("the end record and the ZIP64 end record give different directories");
  return end64;
}

// Reads the directory in one piece and turns it into entries in directory order. Their
// `data_offset` and `end_offset` are not known yet; read_local_header fills them in.
ErrorOr<std::vector<Entry>> read_directory(int fd, std::uint64_t file_size, const EndRecord& end) {
  if (end.disk != 0 || end.directory_disk != 0) return malformed("the ZIP spans more than one disk");
  if (end.disk_entries != end.entries) return ambiguous("the end record gives two different entry counts");
  // The first test keeps `end.offset - end.directory_offset` from wrapping. The match also bounds
  // the size by the file's length before a buffer of that size is allocated.
  if (end.directory_offset > end.offset || end.directory_size != end.offset - end.directory_offset)
    return ambiguous("the central directory does not end where the end record begins");
  // Every entry takes at least 46 bytes, so a directory of 100 bytes can hold two at most. This
  // bounds the count before it is used to reserve memory.
  if (end.entries > end.directory_size / central_header_size)
    return malformed("the central directory is too small for the entries it counts");
  Bytes directory = TRY(read_structure(fd, end.directory_offset, static_cast<std::size_t>(end.directory_size), file_size,
                                       "the central directory"));
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(end.entries));
  Cursor in(directory);
  for (std::uint64_t index = 0; index < end.entries; ++index) {
    const std::size_t header_start = in.at();
    // Once 46 bytes are known to be there, the fixed fields cannot come up short; only the name,
    // extra field and comment can, and one check after them is enough.
    if (in.left() < central_header_size || in.u32() != central_signature)
      return malformed(fmt::format("entry {} of the central directory has no header", index));
    Entry entry;
    entry.made_by = in.u16();
    in.u16();  // needed to extract
    entry.flags = in.u16();
    entry.method = in.u16();
    in.u32();  // time and date
    entry.crc32 = in.u32();
    entry.compressed_size = in.u32();
    entry.size = in.u32();
    const std::uint16_t name_length = in.u16();
    const std::uint16_t extra_length = in.u16();
    const std::uint16_t comment_length = in.u16();
    std::uint64_t disk = in.u16();
    in.u16();  // internal attributes
    entry.external_attributes = in.u32();
    entry.header_offset = in.u32();
    entry.name = std::string(as_text(in.bytes(name_length)));
    auto extra = in.bytes(extra_length);
    in.bytes(comment_length);
    if (in.short_read()) return malformed(fmt::format("entry {} runs past the end of the central directory", index));
    // A reader that scans for records would take one inside a name, an extra
    // field or a comment for a header or a second directory.
    auto free_fields = std::span<const std::uint8_t>(directory).subspan(header_start + central_header_size, in.at() - header_start - central_header_size);
    // Scanning the three fields as one range also finds a signature that begins in one and ends in
    // the next.
    if (find_record_signature(free_fields))
      return ambiguous(fmt::format("the directory entry of {} holds a ZIP record signature", shown(entry.name)));
    if (entry.name.find('\0') != std::string::npos)
      return ambiguous("an entry name holds a NUL byte, where other tools end the name");
    const std::string place = fmt::format("the directory entry of {}", shown(entry.name));
    Extras extras = TRY(parse_extras(extra, place));
    // The list follows the order of the values in a ZIP64 field: size, compressed size, header
    // offset, disk. The header itself has the compressed size first, so this order must not be
    // changed to match it.
    TRY(widen(extras,
              {{entry.size, entry.size == saturated32, 8},
               {entry.compressed_size, entry.compressed_size == saturated32, 8},
               {entry.header_offset, entry.header_offset == saturated32, 8},
               {disk, disk == saturated16, 4}},
              place));
    // Tested only after widen(), because a saturated disk number gets its real value there.
    if (disk != 0) return malformed("the ZIP spans more than one disk");
    TRY(check_unicode_path(extras, entry.name, place));
    entries.push_back(std::move(entry));
  }
  // Fewer entries than counted fail in the loop; this catches the opposite case.
  if (in.left() != 0) return ambiguous("the central directory holds more than the entries the end record counts");
  return entries;
}

// Checks the local header against the directory's entry and finds where
// the entry's data and the entry end.
ErrorOr<void> read_local_header(int fd, std::uint64_t file_size, Entry& entry) {
  const std::string name = shown(entry.name);
  // The fixed part is read first because it holds the lengths of the name and extra field behind
  // it.
  Bytes fixed = TRY(read_structure(fd, entry.header_offset, local_header_size, file_size, "the local header of " + name));
  Cursor in(fixed);
  if (in.u32() != local_signature) return malformed(fmt::format("{} has no local header where its directory entry says", name));
  in.u16();  // needed to extract
  const std::uint16_t flags = in.u16();
  const std::uint16_t method = in.u16();
  in.u32();  // time and date
  std::uint64_t crc = in.u32();
  std::uint64_t compressed_size = in.u32();
  std::uint64_t size = in.u32();
  const std::uint16_t name_length = in.u16();
  const std::uint16_t extra_length = in.u16();
  Bytes variable = TRY(read_structure(fd, entry.header_offset + local_header_size, name_length + std::size_t{extra_length},
                                      file_size, "the local header of " + name));
  Cursor rest(variable);
  std::string_view local_name = as_text(rest.bytes(name_length));
  auto extra = rest.bytes(extra_length);

  const std::string place = "the local header of " + name;
  if (local_name != entry.name) return ambiguous(fmt::format("{} gives the name {}", place, shown(local_name)));
  if (flags != entry.flags) return ambiguous(fmt::format("{} gives other flags than its directory entry", place));
  if (method != entry.method) return ambiguous(fmt::format("{} gives another compression method than its directory entry", place));
  Extras extras = TRY(parse_extras(extra, place));
  // Size comes before compressed size here as well, as in the ZIP64 field, and against the
  // header's order.
  TRY(widen(extras, {{size, size == saturated32, 8}, {compressed_size, compressed_size == saturated32, 8}}, place));
  TRY(check_unicode_path(extras, entry.name, place));
  // With a data descriptor the local header may leave these at 0.
  const bool descriptor = (entry.flags & flag_descriptor) != 0;
  // For a directory size of 500, a local 0 passes only with the descriptor flag set; a local 400
  // fails with or without it.
  auto same = [descriptor](std::uint64_t local, std::uint64_t central) { return local == central || (descriptor && local == 0); };
  if (!same(crc, entry.crc32)) return ambiguous(fmt::format("{} gives another CRC than its directory entry", place));
  if (!same(compressed_size, entry.compressed_size) || !same(size, entry.size))
    return ambiguous(fmt::format("{} gives other sizes than its directory entry", place));

  const bool encrypted = (entry.flags & (flag_encrypted | flag_strong_encryption)) != 0;
  // Stored data is the content itself, so both sizes must match. Encrypted entries are exempt,
  // since encryption can add bytes.
  if (entry.method == method_stored && !encrypted && entry.compressed_size != entry.size)
    return ambiguous(fmt::format("the stored entry {} gives two different sizes", name));
  // The lengths come from the local header, whose extra field may differ in length from the
  // directory's. The sum cannot wrap, because the reads above have shown that all of it lies
  // within the file.
  entry.data_offset = entry.header_offset + local_header_size + name_length + extra_length;
  if (entry.data_offset > file_size || entry.compressed_size > file_size - entry.data_offset)
    return malformed(fmt::format("the data of {} runs past the end of the file", name));
  entry.end_offset = entry.data_offset + entry.compressed_size;
  if (!descriptor) return {};
  // Only a search through the data could tell where a stored entry without
  // its sizes ends, and readers that search find different ends.
  if (entry.method == method_stored) return ambiguous(fmt::format("the stored entry {} gives its sizes only after its data", name));
  const bool wide = extras.zip64.has_value();
  // Signature, CRC and two sizes make 4 + 4 + 8 + 8 bytes with a ZIP64 field in the local header,
  // and 4 + 4 + 4 + 4 without one.
  const std::size_t length = wide ? 24 : 16;
  Bytes trailer = TRY(read_structure(fd, entry.end_offset, length, file_size, "the data descriptor of " + name));
  Cursor after(trailer);
  // The format lets writers leave this signature out, but here it is required, so the descriptor
  // has one of just two lengths.
  if (after.u32() != descriptor_signature)
    return ambiguous(fmt::format("the data descriptor of {} is missing or has no signature", name));
  std::uint64_t descriptor_crc = after.u32();
  std::uint64_t descriptor_compressed = wide ? after.u64() : after.u32();
  std::uint64_t descriptor_size = wide ? after.u64() : after.u32();
  if (descriptor_crc != entry.crc32 || descriptor_compressed != entry.compressed_size || descriptor_size != entry.size)
    return ambiguous(fmt::format("the data descriptor of {} disagrees with its directory entry", name));
  // The descriptor belongs to the entry, so check_tiling expects the next header behind it.
  entry.end_offset += length;
  return {};
}

// Entries, directory and end records must follow each other without a gap:
// a reader that walks the local headers, or one that makes up for bytes
// placed before the ZIP, would otherwise find other entries.
ErrorOr<void> check_tiling(const std::vector<Entry>& entries, const EndRecord& end) {
  // Pointers are sorted rather than the entries, which keeps the archive in directory order.
  std::vector<const Entry*> in_file;
  for (const Entry& entry : entries) in_file.push_back(&entry);
  std::ranges::sort(in_file, {}, &Entry::header_offset);
  // Starting at 0 means that nothing may stand before the first entry. With no entries at all, the
  // directory itself must start at 0.
  std::uint64_t expected = 0;
  for (const Entry* entry : in_file) {
    // If one entry ends at 150, the next must start at 150: 140 overlaps and 160 leaves 10 bytes
    // unclaimed. Two directory entries that share a local header count as overlapping too, since
    // an entry ends at least 30 bytes after it starts.
    if (entry->header_offset < expected) return ambiguous(fmt::format("{} overlaps the entry before it", shown(entry->name)));
    if (entry->header_offset > expected)
      return ambiguous(fmt::format("{} bytes at offset {} belong to no entry", entry->header_offset - expected, expected));
    expected = entry->end_offset;
  }
  if (expected > end.directory_offset) return ambiguous("the last entry runs into the central directory");
  if (expected < end.directory_offset)
    return ambiguous(fmt::format("{} bytes at offset {} belong to no entry", end.directory_offset - expected, expected));
  return {};
}

}  // namespace

// Archive::open accepts entries that fail this test; Archive::read refuses them before it touches
// their data.
bool Entry::readable() const {
  return (flags & (flag_encrypted | flag_strong_encryption)) == 0 && (method == method_stored || method == method_deflate);
}

// Judges by the recorded attributes alone, not by the name. With `made_by` 0x0314 the system is 3,
// and attributes 0xA1FF0000 give type 0120000, a symbolic link, so the result is true. Every type
// other than a regular file counts, devices and pipes included. Type 0 means none was recorded,
// and the DOS folder bit then decides, as it does for regular files and other systems.
bool Entry::is_folder_or_link() const {
  constexpr std::uint8_t unix_system = 3, macos_system = 19;
  constexpr std::uint32_t type_mask = 0170000, regular = 0100000;
  constexpr std::uint32_t dos_folder = 0x10;
  const std::uint8_t system = static_cast<std::uint8_t>(made_by >> 8);
  const std::uint32_t type = (external_attributes >> 16) & type_mask;
  if ((system == unix_system || system == macos_system) && type != 0 && type != regular) return true;
  return (external_attributes & dos_folder) != 0;
}

// check_tiling has to run last, as it needs the `end_offset` that read_local_header sets. The
// archive keeps `fd` for later reads, so the descriptor must stay open while entries are being
// read.
ErrorOr<Archive> Archive::open(int fd, std::uint64_t file_size) {
  EndRecord end = TRY(read_end_records(fd, file_size));
  std::vector<Entry> entries = TRY(read_directory(fd, file_size, end));
  for (Entry& entry : entries) TRY(read_local_header(fd, file_size, entry));
  TRY(check_tiling(entries, end));
  return Archive(fd, std::move(entries));
}

// Compares names byte for byte and gives the first match, or null when there is none. The pointer
// leads into `entries_` and must not be used once the archive is gone.
const Entry* Archive::find(std::string_view name) const {
  auto it = std::ranges::find(entries_, name, &Entry::name);
  return it == entries_.end() ? nullptr : &*it;
}

}  // namespace corvane::plugin::zip
