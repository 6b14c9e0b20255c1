#pragma once
// The one reader of plugin ZIPs. A person may unpack a plugin ZIP with any
// tool (unzip, bsdtar, Python's zipfile, a file manager) to see what it asks
// for; so a ZIP is opened only when every common reader would find the same
// entries in it, and the entries are then read from exactly the places the
// checks passed.
//
// What the ZIP controls, and the rule each field must keep:
//
// | where                  | field                                   | rule                                               |
// |------------------------|-----------------------------------------|----------------------------------------------------|
// | file                   | bytes before the first entry            | none: the first local header is at offset 0        |
// | file                   | bytes between entries, after the last   | none: entries, directory and end records follow    |
// |                        | one, around the directory               | each other without a gap or an overlap             |
// | end record             | where it is                             | the last end signature; its comment ends the file  |
// | end record             | comment                                 | holds no ZIP record signature                      |
// | end record             | disk numbers                            | 0 (0xFFFF when the ZIP64 record holds 0)           |
// | end record             | entry counts                            | equal, and the directory holds that many headers   |
// | end record             | directory offset and size               | the directory ends where the end records begin     |
// | ZIP64 locator          | presence                                | only right before the end record; one disk         |
// | ZIP64 locator          | record offset                           | the ZIP64 record lies right before the locator     |
// | ZIP64 end record       | size                                    | 44: no extensible data                             |
// | ZIP64 end record       | disks, counts, directory offset, size   | equal to the end record's, or that one saturated   |
// | directory              | its bytes                               | one header after another, filling it exactly;      |
// |                        |                                         | no record signature inside names, extras, comments |
// | directory header       | disk of the entry                       | 0                                                  |
// | directory header       | local header offset                     | the entries tile the file (above)                  |
// | directory header       | name                                    | no NUL byte                                        |
// | both headers           | extra fields                            | each id and length inside the extra; no id twice   |
// | both headers           | ZIP64 extra                             | exactly the saturated fields, in their order       |
// | both headers           | Unicode path extra                      | names the same bytes as the header                 |
// | local header           | signature                               | at the offset the directory gives                  |
// | local header           | name, flags, method                     | equal to the directory's                           |
// | local header           | CRC, sizes                              | equal to the directory's; 0 also allowed when a    |
// |                        |                                         | data descriptor follows                            |
// | data descriptor        | presence, signature                     | after the data when flag 3 says so, signed         |
// | data descriptor        | CRC, sizes                              | equal to the directory's                           |
// | data descriptor        | on a stored entry                       | refused: only a search could find where it ends    |
// | stored entry           | sizes                                   | compressed equals uncompressed                     |
// | an entry that is read  | deflate stream                          | ends exactly with its compressed bytes             |
// | an entry that is read  | uncompressed size, CRC                  | what the data gives                                |
// | an entry that is read  | method, encryption flags                | stored or deflate, not encrypted; else unreadable  |
//
// A deflate stream of an entry that is never read is not inflated to find
// its end: only a reader that streams the ZIP without its directory would
// look for another entry where that stream ends.

#include "core/error.hpp"
#include "plugin/files.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin::zip {

struct Entry {
  std::string name;  // the stored bytes
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t end_offset = 0;  // past the data and its descriptor

  // Stored or deflated and not encrypted.
  bool readable() const;
  // Marked as a folder or a symbolic link rather than a file.
  bool is_folder_or_link() const;
};

class Archive {
 public:
  // Reads and checks the structure of the ZIP in the open file of this
  // size; the file stays the caller's and must outlive the archive.
  static ErrorOr<Archive> open(int fd, std::uint64_t file_size);

  // In the order of the central directory.
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry with exactly this stored name, or null.
  const Entry* find(std::string_view name) const;

  // Reads a readable entry to its end in blocks of 65,536 bytes, lowering
  // the budget by each block; a block larger than what is left fails with
  // pluginZipTooLarge before it is kept.
  ErrorOr<Bytes> read(const Entry& entry, std::uint64_t& budget) const;

 private:
  Archive(int fd, std::vector<Entry> entries) : fd_(fd), entries_(std::move(entries)) {}
  int fd_;
  std::vector<Entry> entries_;
};

}  // namespace corvane::plugin::zip
