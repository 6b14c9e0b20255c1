#pragma once
// ZIPs written record by record, so that a test can make the records of a
// plugin ZIP disagree the way a hostile one would: each item carries its
// local and its central header apart, and the end records can be written
// anywhere.

#include "plugin/raw_deflate.hpp"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testkit {

// Little-endian fields appended to a byte string.
class ZipBytes {
 public:
  ZipBytes& u16(std::uint64_t v) { return put(v, 2); }
  ZipBytes& u32(std::uint64_t v) { return put(v, 4); }
  ZipBytes& u64(std::uint64_t v) { return put(v, 8); }
  ZipBytes& text(std::string_view s) {
    out_ += s;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  ZipBytes& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  std::string out_;
};

struct ZipHeader {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 8;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::string extra;
};

struct ZipItem {
  ZipHeader local;
  ZipHeader central;
  std::string data;        // the bytes as stored
  std::string descriptor;  // written right after the data
  std::uint16_t made_by = 0x0314;
  std::uint32_t external = 0100644u << 16;
  std::string comment;
  std::optional<std::uint32_t> offset;  // the directory's offset, if not where the item lies
  bool laid_out = true;                 // false: only in the directory, at `offset`
};

inline std::uint32_t zip_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// An item whose two headers agree, deflated or stored.
inline ZipItem zip_item(const std::string& name, const std::string& content, bool deflate = true) {
  ZipItem item;
  if (deflate) {
    auto packed = plugin::deflate_raw(plugin::as_bytes(content));
    item.data.assign(plugin::as_text(*packed));
  } else {
    item.data = content;
  }
  ZipHeader header{name, 0, static_cast<std::uint16_t>(deflate ? 8 : 0), zip_crc(content),
                   static_cast<std::uint32_t>(item.data.size()), static_cast<std::uint32_t>(content.size()), ""};
  item.local = header;
  item.central = header;
  return item;
}

inline std::string zip_local_record(const ZipItem& item) {
  const ZipHeader& h = item.local;
  ZipBytes out;
  out.u32(0x04034b50).u16(20).u16(h.flags).u16(h.method).u32(0).u32(h.crc).u32(h.compressed).u32(h.size);
  out.u16(h.name.size()).u16(h.extra.size()).text(h.name).text(h.extra).text(item.data).text(item.descriptor);
  return out.str();
}

inline std::string zip_central_record(const ZipItem& item, std::uint32_t offset) {
  const ZipHeader& h = item.central;
  ZipBytes out;
  out.u32(0x02014b50).u16(item.made_by).u16(20).u16(h.flags).u16(h.method).u32(0).u32(h.crc).u32(h.compressed);
  out.u32(h.size).u16(h.name.size()).u16(h.extra.size()).u16(item.comment.size()).u16(0).u16(0).u32(item.external);
  out.u32(item.offset.value_or(offset)).text(h.name).text(h.extra).text(item.comment);
  return out.str();
}

struct ZipEnd {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

inline std::string zip_end_record(const ZipEnd& end, std::size_t comment_length) {
  ZipBytes out;
  out.u32(0x06054b50).u16(0).u16(0).u16(end.entries).u16(end.entries).u32(end.directory_size);
  out.u32(end.directory_offset).u16(comment_length);
  return out.str();
}

// The ZIP64 end record at `at`, and its locator right after it.
inline std::string zip64_end_records(const ZipEnd& end, std::uint64_t at) {
  ZipBytes out;
  out.u32(0x06064b50).u64(44).u16(0x032d).u16(45).u32(0).u32(0).u64(end.entries).u64(end.entries);
  out.u64(end.directory_size).u64(end.directory_offset);
  out.u32(0x07064b50).u32(0).u64(at).u32(1);
  return out.str();
}

// The items laid out one after the other, then their directory, then
// whatever `before_end` holds, the end record and the comment.
struct ZipImage {
  std::string prefix;
  std::vector<ZipItem> items;
  std::string before_directory;
  std::string before_end;
  std::optional<ZipEnd> end;  // else the directory written here
  std::string comment;

  std::vector<std::uint64_t> offsets() const {
    std::vector<std::uint64_t> out;
    std::uint64_t at = prefix.size();
    for (const ZipItem& item : items) {
      out.push_back(at);
      if (item.laid_out) at += zip_local_record(item).size();
    }
    return out;
  }
  // Where the directory begins and how long it is.
  ZipEnd directory() const {
    std::uint64_t at = prefix.size() + before_directory.size();
    std::uint64_t size = 0;
    auto at_item = offsets();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].laid_out) at += zip_local_record(items[i]).size();
      size += zip_central_record(items[i], static_cast<std::uint32_t>(at_item[i])).size();
    }
    return {items.size(), size, at};
  }
  std::string bytes() const {
    std::string out = prefix;
    for (const ZipItem& item : items)
      if (item.laid_out) out += zip_local_record(item);
    out += before_directory;
    auto at_item = offsets();
    for (std::size_t i = 0; i < items.size(); ++i) out += zip_central_record(items[i], static_cast<std::uint32_t>(at_item[i]));
    out += before_end;
    out += zip_end_record(end.value_or(directory()), comment.size());
    out += comment;
    return out;
  }
};

}  // namespace corvane::testkit
