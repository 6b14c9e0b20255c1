/*
 * Turns a manifest into compact JSON sealed with the backup key, and turns sealed bytes back into
 * a checked manifest. On the way out, build_manifest picks the layout from the kind of content,
 * and serialize_backup_manifest fills in the repository fields, writes the text and seals it. On
 * the way in, decode_backup_manifest decrypts, looks at the version alone, parses the full text
 * through the reader classes, and then compares the backup ID and checks the layout. Parsing by
 * itself proves only the shape of the JSON; shard ranges, counts and record paths are tested in
 * check_manifest_layout.
 */
#include "encrypted_backup/manifest.hpp"

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest_readers.hpp"
#include "encrypted_backup/record_paths.hpp"

#include <set>

namespace corvane::encrypted_backup {

// Each byte is widened to 32 bits before its shift, because a byte of 128 or more shifted by 24
// would not fit a signed int. A digest beginning 12 34 56 78 (hex) gives 0x12345678.
std::uint32_t path_shard_key(std::string_view path) {
  auto digest = sha256(as_bytes(path));
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

// A shard covers the keys whose top `depth` bits equal `prefix`. Depth 2 with prefix 3 starts at 3
// << 30 = 3221225472. The depth must be at most 32, which check_manifest_layout tests before it
// calls this; depth 0 shifts by 32, which is defined only because the operand has 64 bits.
std::uint64_t shard_range_start(std::uint32_t depth, std::uint32_t prefix) {
  return std::uint64_t{prefix} << (32 - depth);
}

// The end is exclusive and can be 2^32, one more than a 32-bit value holds: depth 2 with prefix 3
// gives 4 << 30 = 4294967296. The prefix is widened before the addition so that 0xffffffff does
// not wrap to 0.
std::uint64_t shard_range_end(std::uint32_t depth, std::uint32_t prefix) {
  return (std::uint64_t{prefix} + 1) << (32 - depth);
}

// The variant's alternative decides the version, so an empty file list still gives an inline
// manifest. The repository fields stay unset here; serialize_backup_manifest sets them.
Manifest build_manifest(ManifestContent content, const std::string& backup_id) {
  Manifest manifest;
  manifest.backup_id = backup_id;
  if (auto* files = std::get_if<std::vector<FileRecord>>(&content)) {
    manifest.version = inline_manifest_version;
    manifest.files = std::move(*files);
  } else {
    manifest.version = sharded_manifest_version;
    manifest.shards = std::move(std::get<std::vector<ShardRef>>(content));
  }
  return manifest;
}

namespace {

void append_id_list(std::string& out, const std::vector<std::string>& ids) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    base::append_json_string(out, ids[i]);
  }
  out.push_back(']');
}

}  // namespace

// Fields at their default are left out, and FileRecordReader restores the same defaults, so a
// record needs one spelling only. An empty file "a" becomes {"path":"a","length":0,"chunks":[]}.
// Changing the key order or writing a default would change the bytes of equal records.
void serialize_file_record(const FileRecord& record, std::string& out) {
  out += "{\"path\":";
  base::append_json_string(out, record.path);
  out += ",\"length\":";
  out += std::to_string(record.length);
  // One of the two list keys is written, never both: chunk lists take precedence, and a record
  // without any gets "chunks" even when that list is empty.
  if (!record.chunk_lists.empty()) {
    out += ",\"chunk_lists\":";
    append_id_list(out, record.chunk_lists);
  } else {
    out += ",\"chunks\":";
    append_id_list(out, record.chunks);
  }
  if (record.packed) out += ",\"packed\":true";
  if (record.offset != 0) {
    out += ",\"offset\":";
    out += std::to_string(record.offset);
  }
  if (record.hash) {
    out += ",\"hash\":";
    base::append_json_string(out, *record.hash);
  }
  out.push_back('}');
}

void serialize_shard_ref(const ShardRef& shard, std::string& out) {
  out += "{\"id\":";
  base::append_json_string(out, shard.id);
  out += fmt::format(",\"depth\":{},\"prefix\":{},\"count\":{}}}", shard.depth, shard.prefix, shard.count);
}

// The key order is fixed here by hand. Absent repository fields are omitted rather than written as
// null.
std::string manifest_json(const Manifest& manifest) {
  std::string out = fmt::format("{{\"version\":{},\"backup_id\":", manifest.version);
  base::append_json_string(out, manifest.backup_id);
  if (manifest.repository_id) {
    out += ",\"repository_id\":";
    base::append_json_string(out, *manifest.repository_id);
  }
  if (manifest.head) {
    out += ",\"head\":";
    base::append_json_string(out, *manifest.head);
  }
  // Written even when empty, as in a sharded manifest, because ManifestReader refuses a text
  // without "files". "shards" is optional to the reader and so appears only when there are some.
  out += ",\"files\":[";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (i) out.push_back(',');
    serialize_file_record(manifest.files[i], out);
  }
  out.push_back(']');
  if (!manifest.shards.empty()) {
    out += ",\"shards\":[";
    for (std::size_t i = 0; i < manifest.shards.size(); ++i) {
      if (i) out.push_back(',');
      serialize_shard_ref(manifest.shards[i], out);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

ErrorOr<Bytes> serialize_backup_manifest(Manifest& manifest, const std::optional<RepositoryPair>& repository,
                                         const BackupKey& key) {
  // Cleared first so that a manifest that already carried repository fields does not keep them
  // when `repository` is empty. The caller's manifest is changed, and matches the sealed text
  // afterwards.
  manifest.repository_id.reset();
  manifest.head.reset();
  if (repository) {
    manifest.repository_id = repository->first;
    manifest.head = repository->second;
  }
  auto text = manifest_json(manifest);
  return seal(as_bytes(text), key);
}

// --- reading ---------------------------------------------------------------

ObjectReader::Slot FileRecordReader::slot(std::string_view key) const {
  if (key == "path" || key == "length" || key == "packed" || key == "offset" || key == "hash") return Slot::Scalar;
  if (key == "chunks" || key == "chunk_lists") return Slot::StringList;
  return Slot::Unknown;
}

ErrorOr<void> FileRecordReader::scalar(std::string_view key, JsonScalar& value) {
  if (key == "path") {
    record.path = TRY(json_string(key, value));
    has_path_ = true;
  } else if (key == "length") {
    record.length = TRY(json_u64(key, value));
    has_length_ = true;
  } else if (key == "packed") {
    record.packed = TRY(json_bool(key, value));
  } else if (key == "offset") {
    record.offset = TRY(json_u64(key, value));
  } else if (key == "hash") {
    record.hash = TRY(json_optional_string(key, value));
  }
  return {};
}

// slot() lets just two keys hold string lists, so whatever is not "chunks" is "chunk_lists".
ErrorOr<void> FileRecordReader::string_item(std::string_view key, std::string&& value) {
  (key == "chunks" ? record.chunks : record.chunk_lists).push_back(std::move(value));
  return {};
}

// Path and length are the only required keys. A record with neither list passes with both empty,
// and the other fields keep their defaults.
ErrorOr<void> FileRecordReader::finish() {
  if (!has_path_) return fail(missing_field("path"));
  if (!has_length_) return fail(missing_field("length"));
  return {};
}

namespace {

// Reads one element of "shards". ManifestReader reuses a single instance for the whole list, so
// reset() has to clear both the values and the seen bits; otherwise a key missing from one shard
// would be taken from the shard before it.
class ShardRefReader : public ObjectReader {
 public:
  void reset() {
    shard = ShardRef{};
    seen_ = 0;
  }
  Slot slot(std::string_view key) const override {
    return key == "id" || key == "depth" || key == "prefix" || key == "count" ? Slot::Scalar : Slot::Unknown;
  }
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override {
    if (key == "id") {
      shard.id = TRY(json_string(key, value));
      seen_ |= 1;
    } else if (key == "depth") {
      shard.depth = TRY(json_u32(key, value));
      seen_ |= 2;
    } else if (key == "prefix") {
      shard.prefix = TRY(json_u32(key, value));
      seen_ |= 4;
    } else if (key == "count") {
      shard.count = TRY(json_u64(key, value));
      seen_ |= 8;
    }
    return {};
  }
  ErrorOr<void> finish() override {
    // The order must match the bits set in scalar(): bit i belongs to names[i]. With only "id" and
    // "count" given, seen_ is 1 | 8 = 9, bit 2 is unset, and "depth" is reported.
    static constexpr std::string_view names[] = {"id", "depth", "prefix", "count"};
    for (int i = 0; i < 4; ++i)
      if (!(seen_ & (1 << i))) return fail(missing_field(names[i]));
    return {};
  }
  ShardRef shard;

 private:
  int seen_ = 0;
};

// Reads the root object and collects files and shards into `manifest`. The callback given to
// files_ captures `this`, so the reader must stay where it was built; parse_backup_manifest moves
// out the manifest, not the reader.
class ManifestReader : public ObjectReader {
 public:
  ManifestReader()
      : files_([this](FileRecord&& record) -> ErrorOr<void> {
          manifest.files.push_back(std::move(record));
          return {};
        }) {}
  Slot slot(std::string_view key) const override {
    if (key == "version" || key == "backup_id" || key == "repository_id" || key == "head") return Slot::Scalar;
    if (key == "files" || key == "shards") return Slot::ObjectList;
    return Slot::Unknown;
  }
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override {
    if (key == "version") {
      manifest.version = TRY(json_u32(key, value));
      has_version_ = true;
    } else if (key == "backup_id") {
      manifest.backup_id = TRY(json_string(key, value));
      has_backup_id_ = true;
    } else if (key == "repository_id") {
      manifest.repository_id = TRY(json_optional_string(key, value));
    } else if (key == "head") {
      manifest.head = TRY(json_optional_string(key, value));
    }
    return {};
  }
  ObjectReader* begin_object_item(std::string_view key) override {
    if (key == "files") return files_.begin();
    shard_.reset();
    return &shard_;
  }
  // Runs after the element's own finish() has succeeded, so the record moved here has its required
  // keys.
  ErrorOr<void> end_object_item(std::string_view key) override {
    if (key == "files") return files_.end();
    manifest.shards.push_back(std::move(shard_.shard));
    return {};
  }
  // Noted when the list opens, since an empty list delivers no elements that could mark it.
  // "shards" is not required and needs no flag.
  void begin_list(std::string_view key) override {
    if (key == "files") has_files_ = true;
  }
  ErrorOr<void> finish() override {
    if (!has_version_) return fail(missing_field("version"));
    if (!has_backup_id_) return fail(missing_field("backup_id"));
    if (!has_files_) return fail(missing_field("files"));
    return {};
  }

  Manifest manifest;

 private:
  FileListReader files_;
  ShardRefReader shard_;
  bool has_version_ = false;
  bool has_backup_id_ = false;
  bool has_files_ = false;
};

// Treats every key but "version" as unknown, so the parser skips the other values whatever their
// type and no records are built.
class VersionOnlyReader : public ObjectReader {
 public:
  Slot slot(std::string_view key) const override { return key == "version" ? Slot::Scalar : Slot::Unknown; }
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override {
    version = TRY(json_u32(key, value));
    return {};
  }
  ErrorOr<void> finish() override {
    if (!version) return fail(missing_field("version"));
    return {};
  }
  std::optional<std::uint32_t> version;
};

ErrorOr<std::uint32_t> parse_version_only(std::string_view text) {
  VersionOnlyReader reader;
  TRY(read_json_object(text, reader));
  // The optional holds a value here, because finish() fails the read when the key is absent.
  return *reader.version;
}

}  // namespace

ErrorOr<FileRecord> parse_file_record(std::string_view text) {
  FileRecordReader reader;
  TRY(read_json_object(text, reader));
  return std::move(reader.record);
}

// Runs before the full parse because a newer format may give known keys other types, which would
// otherwise surface as a type error. Text whose version cannot be read passes here on purpose of
// order: parse_backup_manifest then reports it as invalid.
ErrorOr<void> read_manifest_version(std::string_view text) {
  auto version = parse_version_only(text);
  if (version && *version >= 5)
    return fail(codes::newer_backup_version, "the backup was written by a newer version of Corvane");
  return {};
}

ErrorOr<Manifest> parse_backup_manifest(std::string_view text, std::string_view named) {
  auto invalid = [&](const Error& why) {
    return fail(codes::invalid_backup_manifest, fmt::format("invalid {}: {}", named, why));
  };
  // The limit applies to sharded manifests; a larger inline one is still parsed. The version is
  // read first so that an oversized sharded text is refused before its records are built.
  if (text.size() > large_manifest_text) {
    auto version = parse_version_only(text);
    if (!version) return invalid(version.error());
    if (*version >= sharded_manifest_version)
      return fail(codes::invalid_backup_manifest, "sharded manifest exceeds supported size");
  }
  ManifestReader reader;
  auto read = read_json_object(text, reader);
  if (!read) return invalid(read.error());
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the lists.
  return std::move(reader.manifest);
}

// Checks what the JSON shape cannot express. Sharded manifests must list shards in ascending,
// disjoint ranges; older versions must have neither shards nor chunk lists.
ErrorOr<void> check_manifest_layout(const Manifest& manifest) {
  auto invalid = [](std::string message) { return fail(codes::invalid_backup_manifest, message); };
  if (manifest.version >= sharded_manifest_version) {
    if (!manifest.files.empty()) return invalid("a sharded manifest must not list files directly");
    if (manifest.shards.empty()) return invalid("a sharded manifest has no shards");
    if (manifest.shards.size() > max_manifest_shards) return invalid("a sharded manifest has too many shards");
    std::uint64_t lower = 0;
    // Holds views into the manifest's own ID strings, which stay put during the loop. Disjoint
    // ranges alone would not catch one ID used for two ranges.
    std::set<std::string_view> seen;
    for (const auto& shard : manifest.shards) {
      if (!is_chunk_id_text(shard.id)) return invalid("invalid shard ID");
      if (!seen.insert(shard.id).second) return invalid("duplicate shard " + shard.id);
      // The prefix must fit in `depth` bits: at depth 3, prefix 7 passes and 8 fails, as 8 >> 3 is
      // 1. Depth 32 is exempt, since any 32-bit prefix fits and shifting by 32 would be undefined.
      if (shard.depth > 32 || (shard.depth < 32 && (shard.prefix >> shard.depth) != 0))
        return invalid("invalid range for shard " + shard.id);
      if (shard.count == 0 || shard.count > max_shard_records)
        return invalid("invalid record count for shard " + shard.id);
      // Gaps between ranges are accepted, overlaps are not. After depth 1, prefix 0, `lower` is
      // 2147483648, so depth 2, prefix 1, which starts at 1073741824, is refused.
      if (shard_range_start(shard.depth, shard.prefix) < lower)
        return invalid("shard " + shard.id + " overlaps or is out of order");
      lower = shard_range_end(shard.depth, shard.prefix);
    }
    return {};
  }
  if (!manifest.shards.empty())
    return invalid(fmt::format("a version {} manifest must not have shards", manifest.version));
  for (const auto& file : manifest.files)
    if (!file.chunk_lists.empty())
      return invalid(fmt::format("a version {} manifest must not have chunk lists", manifest.version));
  return check_record_paths(manifest.files);
}

// The order of the checks decides which error is reported: key, newer version, JSON shape, version
// range, backup ID, layout. A failure to open the sealed bytes is reported as a wrong key whatever
// its cause.
ErrorOr<Manifest> decode_backup_manifest(std::span<const std::uint8_t> sealed, const std::string& expected_backup_id,
                                         const BackupKey& key) {
  auto plaintext = open_sealed(sealed, key);
  if (!plaintext) return fail(codes::wrong_backup_key, "backup manifest cannot be decrypted");
  auto text = as_text(*plaintext);
  TRY(read_manifest_version(text));
  auto manifest = TRY(parse_backup_manifest(text));
  // Version 0 gets through read_manifest_version, which looks for 5 and above, and is stopped
  // here.
  if (manifest.version < 1 || manifest.version > 4)
    return fail(codes::unsupported_backup_version, "unsupported backup format");
  if (manifest.backup_id != expected_backup_id)
    return fail(codes::backup_id_mismatch, "key file and backup ID do not match");
  TRY(check_manifest_layout(manifest));
  return manifest;
}

}  // namespace corvane::encrypted_backup
