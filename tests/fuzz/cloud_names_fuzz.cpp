// What a backup target lists and keeps: folder and object names, backup
// references, lock names with their times, folder metadata and the sealed
// project name inside it. Any of it may have been written by another
// device, another build or someone else's hands.
//
// The input is read two ways: as a whole (the "_meta" file's bytes) and as
// lines, each a name, a reference, a "/"-separated path or a time.
#include "fuzz_support.hpp"

#include "base/civil_time.hpp"
#include "base/utf8.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_remote.hpp"

#include <string>
#include <vector>

using namespace corvane;

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

void check_name(const std::string& name) {
  if (auto key = parse_key_id(name)) fuzz::require(parse_key_id(key_folder_name(*key)) == key, "a key folder name reads back");
  if (auto device = parse_device_id(name))
    fuzz::require(parse_device_id(device_folder_name(*device)) == device, "a device folder name reads back");
  if (auto project = parse_project_folder_id(name))
    fuzz::require(parse_project_folder_id(project_folder_name(project->project_id, project->copy)) == project,
                  "a project folder name reads back");
  (void)is_manifest_name(name);
  (void)chunk_shard_prefix(name);
  (void)parse_backup_reference(name);
  CloudPath path = split(name, '/');
  (void)classify_cloud_path(path);
  (void)parse_remote_object_ids(path);
  if (auto ms = base::parse_rfc3339_ms(name))
    fuzz::require(base::parse_rfc3339_ms(base::format_rfc3339_ms(*ms)) == ms, "a lock time written reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  std::vector<std::string> lines = split(text, '\n');

  std::vector<CloudEntry> listed;
  for (const std::string& line : lines) {
    check_name(line);
    CloudEntry entry;
    entry.handle = line;
    entry.name = line;
    entry.modified_ms = base::parse_rfc3339_ms(line);
    listed.push_back(std::move(entry));
  }
  auto locks = filter_lock_entries(listed);
  for (bool exclusive : {false, true}) {
    auto conflicting = collect_conflicting_locks(locks, std::nullopt, 1'800'000'000'000, 900'000, exclusive);
    fuzz::require(conflicting.size() <= locks.size(), "conflicting locks are among the listed ones");
  }

  const BackupKey key{7, 1, 2};
  if (auto meta = parse_meta_json(fuzz::bytes_of(data, size))) {
    for (int part = 0; part < 8; ++part) (void)read_name_enc_part(*meta, part);
    (void)decode_cloud_project_name(key, *meta);
    if (auto again = encode_folder_meta(*meta)) {
      auto reread = parse_meta_json(fuzz::bytes_of(reinterpret_cast<const std::uint8_t*>(again->data()), again->size()));
      fuzz::require(reread && *reread == *meta, "folder metadata written reads back the same");
    }
  }

  // A project name sealed into the metadata opens to the same name. A folder
  // name that is not UTF-8 is sealed as its bytes and opens to no name, so
  // that a label is shown for it rather than a text the page cannot hold.
  const std::string& name = lines.front();
  if (auto sealed = encode_cloud_project_name(key, name)) {
    CloudProps props;
    for (const auto& [k, v] : *sealed)
      if (v) props[k] = *v;
    auto opened = decode_cloud_project_name(key, props);
    if (base::is_valid_utf8(name))
      fuzz::require(opened == name, "a sealed project name opens to the same name");
    else
      fuzz::require(!opened, "a sealed name that is not UTF-8 opens to no name");
  }
  return 0;
}
