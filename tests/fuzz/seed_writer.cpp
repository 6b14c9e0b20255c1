// Writes the seed inputs of the fuzz targets whose formats the project's own
// writers produce, through those writers: `seed_writer <corpus folder>`.
// tests/fuzz/make_seeds.sh runs it together with the seeds that need the
// engine or the signing tools.
#include "sealed_input.hpp"

#include "backup_key/backup_crypto.hpp"
#include "backup_key/backup_history.hpp"
#include "backup_key/backup_phrase.hpp"
#include "base/civil_time.hpp"
#include "cloud_backup/stamps.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_broken_chunks.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "core/backup_key_file.hpp"
#include "base/base64.hpp"
#include "core/device_identity.hpp"
#include "core/project_settings.hpp"
#include "core/settings_file.hpp"
#include "core/strict_json.hpp"
#include "core/temp_item_notes.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/shards.hpp"
#include "encrypted_backup/tar_stream.hpp"
#include "plugin/version_floors.hpp"
#include "versions/undo_journal.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace corvane;
using namespace corvane::encrypted_backup;
namespace fs = std::filesystem;

namespace {

// Builds a corpus tree with one subfolder per fuzz target, filling it with small samples encoded
// by the application's own code. main sets the root folder once, then runs the write functions,
// which depend on that root but not on each other. Every sample ends in put, the one place that
// touches the disk; state records pass through put_record first. The samples are made under the
// sealing key and backup id of sealed_input.hpp, the same pair the shard and tar targets read
// with, so changing either one means writing the seeds again.
fs::path corpus;

// Makes the target's folder on demand and replaces a file of the same name, so a second run into
// the same corpus leaves no tail of a longer old seed.
void put(std::string_view target, std::string_view name, std::string_view bytes) {
  fs::create_directories(corpus / target);
  std::ofstream out(corpus / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends here: the stream keeps its fail bit and the write above then does
  // nothing.
  if (!out) {
    std::cerr << "seed_writer: cannot write " << (corpus / target / name) << "\n";
    std::exit(1);
  }
}

// Uses the same encode and write_pretty pair that check_record in strict_json_fuzz.cpp uses for
// its second parse, so the seed has the stored form. All records share one folder because that
// target tries each input against every record type.
template <typename R>
void put_record(std::string_view name, const typename R::Record& record) {
  auto text = json::write_pretty(R::encode(record));
  fuzz::require(text.has_value(), "seed records are UTF-8");
  put("strict_json", name, *text);
}

// Computes an id only. Nothing is sealed or stored under it, so the sample records name chunks
// that no seed contains.
std::string chunk_of(std::string_view content) {
  return chunk_id(fuzz::sealing_key(), as_bytes(content));
}

std::vector<FileRecord> sample_files() {
  FileRecord small{.path = "notes/todo.txt", .length = 12, .chunks = {chunk_of("todo")}, .hash = std::string(64, 'a')};
  FileRecord packed{.path = "src/main.c", .length = 40, .chunks = {chunk_of("pack")}, .packed = true, .offset = 512};
  // 1 << 26 is 67108864 bytes (64 MiB); the record refers to a chunk list and leaves its direct
  // chunks empty.
  FileRecord listed{.path = "media/video.bin", .length = 1 << 26, .chunk_lists = {chunk_of("list")}};
  FileRecord empty{.path = "empty", .length = 0};
  return {small, packed, listed, empty};
}

void write_records() {
  put_record<SettingsRecord>("settings-defaults.json", SettingsRecord::defaults());
  // A failed run, so that the error text is filled in. Its at_ms lies 100000000 ms, about 28
  // hours, after seen_ms, which makes the entry newer than the seen mark.
  put_record<HistoryRecord>("backup-history.json",
                            HistoryFile{.entries = {HistoryEntry{.at_ms = 1765800000000,
                                                                 .duration_ms = 5300,
                                                                 .project_path = "/home/ana/thesis",
                                                                 .project_name = "thesis",
                                                                 .kind = "cloud",
                                                                 .trigger = "scheduled",
                                                                 .ok = false,
                                                                 .error = "cloudOffline::no network",
                                                                 .transferred = 3,
                                                                 .notified = true}},
                                        .seen_ms = 1765700000000});
  put_record<plugin::VersionFloorsRecord>("version-floors.json", {{"folder-target", "1.2.0"}, {"echo", "0.1.0"}});
  put_record<DeviceIdentityRecord>("device-identity.json", DeviceIdentityRecord::defaults());
  put_record<ProjectSettingsRecord>("project-settings.json", ProjectSettingsRecord::defaults());
  put_record<cloud_backup::StampCacheRecord>("stamps.json", cloud_backup::StampCacheRecord::defaults());
  put_record<cloud_maintenance::RefCacheRecord>("reference-cache.json", cloud_maintenance::RefCacheRecord::defaults());
  put_record<BrokenChunkCopiesRecord>("broken-chunks.json",
                                      BrokenChunkCopies{{{"folder-target", std::string(32, 'a'), "h-17"}}});
  // The two steps cover both states of the optional hash: the first has a backup name and a
  // written hash, the second has neither.
  undo::Journal journal{.kind = "restore",
                        .created_at = 1765800000,
                        .steps = {undo::Step{.path = "a.txt", .backup = "0001", .written_sha = std::string(64, 'b')},
                                  undo::Step{.path = "gone/b.txt", .written_sha = std::nullopt}},
                        .source_hash = std::string(40, 'c')};
  // The journal has its own encoder instead of a record type, so it bypasses put_record, yet it
  // belongs in the same folder because the strict JSON target also calls parse_journal.
  put("strict_json", "undo-journal.json", encode_journal(journal));
}

void write_manifests() {
  put("manifest", "inline.json", manifest_json(build_manifest(sample_files(), fuzz::seed_backup_id)));
  Manifest with_repository = build_manifest(sample_files(), fuzz::seed_backup_id);
  with_repository.repository_id = "r-7d1c";
  with_repository.head = std::string(40, 'e');
  put("manifest", "repository.json", manifest_json(with_repository));
  // Both references have depth 1 and differ in prefix. Their counts add up to 4, the number of
  // sample files, but no shard bodies are written for them.
  std::vector<ShardRef> shards{{.id = chunk_of("s0"), .depth = 1, .prefix = 0, .count = 2},
                               {.id = chunk_of("s1"), .depth = 1, .prefix = 1, .count = 2}};
  put("manifest", "sharded.json", manifest_json(build_manifest(shards, fuzz::seed_backup_id)));
}

// The seed must match the layout shard_fuzz.cpp takes apart: 1 byte of depth, 4 of prefix, 4 of
// count, and the shard's plaintext from byte 9 on. The body stays unsealed because the target
// seals it itself.
void write_shards() {
  std::vector<EstimatedRecord> records;
  // The returned vector lives until the loop ends, so its records can be moved out instead of
  // copied.
  for (FileRecord& file : sample_files()) records.push_back({.record = std::move(file)});
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return path_shard_key(a.record.path) < path_shard_key(b.record.path); });
  std::string whole;
  whole.push_back(0);                                    // depth
  // The explicit length is needed: taken as a C string the literal would be empty, and the target
  // would read JSON bytes as part of the header.
  whole.append("\0\0\0\0", 4);                           // prefix
  // Only the low byte carries the count, which holds up to 255 records. Four records give 04 00 00
  // 00, read back as 4.
  whole.push_back(static_cast<char>(records.size()));    // record count, little-endian
  whole.append("\0\0\0", 3);
  // The two zeros repeat the depth and prefix of the header above; keep them in step when changing
  // either.
  whole += shard_body_json(fuzz::seed_backup_id, 0, 0, records);
  put("shard", "whole-range.bin", whole);
  std::vector<std::string> chunks{chunk_of("one"), chunk_of("two"), chunk_of("three")};
  put("chunk_list", "three.json", chunk_list_body_json(fuzz::seed_backup_id, chunks));
}

void write_tar() {
  std::string stream;
  auto add = [&stream](std::string_view name, std::string_view data) {
    auto header = tar_header(name, data.size());
    stream.append(reinterpret_cast<const char*>(header.data()), header.size());
    stream += data;
    // The outer remainder avoids a whole block of padding when the data already fills its last
    // block or is empty. With tar's 512-byte blocks, the 9 bytes of the readme get 503 zeros.
    stream.append((tar_block - data.size() % tar_block) % tar_block, '\0');
  };
  add("project/readme.md", "# Thesis\n");
  // The name is 8 + 120 + 9 = 137 bytes long, more than the 100-byte name field of a tar header
  // holds.
  add("project/" + std::string(120, 'l') + "/deep.txt", "long name\n");
  add("project/empty", "");
  // Two zero blocks mark the end of a tar archive.
  stream.append(2 * tar_block, '\0');
  put("tar", "three-entries.tar", stream);

  // A backup archive's layout: the key's ID, a chunk, the manifest last.
  stream.clear();
  auto chunk = fuzz::seal_as_chunk(as_bytes("chunk of a file"));
  // Only the sealed bytes are used here; the chunk id is dropped because the manifest is stored
  // under a fixed name.
  auto manifest = fuzz::seal_as_chunk(as_bytes(manifest_json(build_manifest(sample_files(), fuzz::seed_backup_id))));
  // Must be the id tar_fuzz.cpp hands to read_backup_archive.
  add("backup-id", fuzz::seed_backup_id);
  add("chunks/" + chunk.id + ".bin", std::string_view(reinterpret_cast<const char*>(chunk.sealed.data()), chunk.sealed.size()));
  add("manifest.enc", std::string_view(reinterpret_cast<const char*>(manifest.sealed.data()), manifest.sealed.size()));
  stream.append(2 * tar_block, '\0');
  put("tar", "backup-archive.tar", stream);
}

void write_texts() {
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  put("backup_phrase", "phrase.txt", backup_phrase_text(fuzz::sealing_key(), id));
  put("base64", "key.txt", base::base64_encode(fuzz::sealing_key()));
  put("base64", "two-padding.txt", base::base64_encode(as_bytes("ab")));
  put("base64", "one-padding.txt", base::base64_encode(as_bytes("abcd")));
}

// Names and records of the cloud layout as this build writes them.
void write_cloud_names() {
  const std::string key_id = "0123456789abcdef0123456789abcdef";
  const std::string device_id = "fedcba9876543210fedcba9876543210";
  const std::string project_id = "00112233445566778899aabbccddeeff";
  CloudPath project = project_folder_path(key_id, device_id, project_id, 2);
  std::string names = key_folder_name(key_id) + "\n" + device_folder_name(device_id) + "\n" +
                      project_folder_name(project_id, 0) + "\n" + project_folder_name(project_id, 2) + "\n" +
                      join_cloud_path(project, "current") + "\n" + join_cloud_path(project, "g-1765850000000") + "\n" +
                      std::string(lock_mode_word(LockMode::Exclusive)) + "-" + device_id + "-0011223344556677\n" +
                      base::format_rfc3339_ms(1765850000123) + "\n" + std::string(chunk_shard_prefix(std::string(64, 'a')).value());
  put("cloud_names", "names.txt", names);
  auto sealed = encode_cloud_project_name(fuzz::sealing_key(), "Illustrations 2026").value();
  CloudProps meta{{"kind", "project"}};
  // A property may come without a value; only those that have one are copied beside the kind.
  for (const auto& [key, value] : sealed)
    if (value) meta[key] = *value;
  put("cloud_names", "meta.json", encode_folder_meta(meta).value());
}

void write_temp_item_notes() {
  put("temp_item_note", "restore.json", temp_item_note_text({"/home/a/Illustrations", ".Cover.corvane-restore-4242-"}));
  // The byte 0xff never occurs in UTF-8, so this path tests how a note carries arbitrary file name
  // bytes. The escape ends at the "u" because that is no hex digit; a letter from a to f there
  // would be swallowed into it.
  put("temp_item_note", "not-utf8.json", temp_item_note_text({"/home/a/Ill\xffustrations", "Work.corvane.tmp"}));
}

// Key files as the key store writes them: one with the creation parameters,
// one re-wrapped by hand at the smallest parameters the reader allows.
void write_backup_key_files() {
  const std::string id = "0123456789abcdef0123456789abcdef";
  BackupKeyFile created = wrap_backup_key(id, fuzz::sealing_key(), "fuzz passphrase", {}).value();
  put("backup_key_file", "created.zarnkey", backup_key_file_text(created).value());
  // The wrapped key carries over unchanged from the first file; only the parameter fields and the
  // archive name hint are replaced.
  BackupKeyFile cheap = created;
  cheap.memory_kib = 8192;
  cheap.iterations = 1;
  cheap.parallelism = 1;
  cheap.hints.archive_name = "Illustrations.corvane";
  put("backup_key_file", "smallest-parameters.zarnkey", backup_key_file_text(cheap).value());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seed_writer <corpus folder>\n";
    return 2;
  }
  // Has to precede the first write: with an empty root the target folders would be created in the
  // working directory.
  corpus = argv[1];
  write_records();
  write_manifests();
  write_shards();
  write_tar();
  write_texts();
  write_cloud_names();
  write_temp_item_notes();
  write_backup_key_files();
  return 0;
}
