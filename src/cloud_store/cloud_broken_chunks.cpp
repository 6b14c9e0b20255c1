/*
 * Converts the list of damaged chunk copies to and from JSON and keeps it up to date on disk.
 * Remembering handles goes through modify_json_file, with BrokenChunkCopiesRecord supplying the
 * format; looking them up loads the same file and filters by target and key. Parsing and
 * remembering both sort the list and drop repeats, so it keeps its order whatever the file held.
 * Nothing here takes an entry out again.
 */
#include "cloud_store/cloud_broken_chunks.hpp"

#include "core/strict_json.hpp"

#include <algorithm>

namespace corvane {

ErrorOr<BrokenChunkCopies> BrokenChunkCopiesRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [](const json::Value& root) -> ErrorOr<BrokenChunkCopies> {
    BrokenChunkCopies record;
    auto read_copy = [](const json::Value& value) -> ErrorOr<BrokenChunkCopy> {
      BrokenChunkCopy copy;
      TRY(value.fields("struct BrokenChunkCopy", {json::field("target", true, copy.target, json::read_string),
                                                  json::field("key_id", true, copy.key_id, json::read_string),
                                                  json::field("handle", true, copy.handle, json::read_string)}));
      return copy;
    };
    TRY(root.fields("struct BrokenChunkCopies",
                    {json::field("copies", true, record.copies,
                                 [&](const json::Value& value) { return value.list(read_copy); })}));
    // std::unique drops only neighbouring equals, so the sort must come first: copies read as b,
    // a, b become a, b, b and then a, b.
    std::sort(record.copies.begin(), record.copies.end());
    record.copies.erase(std::unique(record.copies.begin(), record.copies.end()), record.copies.end());
    return record;
  });
}

// Writes the copies in the order given, without sorting; the order comes from parse and
// remember_broken_chunk_copies.
nlohmann::ordered_json BrokenChunkCopiesRecord::encode(const BrokenChunkCopies& record) {
  nlohmann::ordered_json copies = nlohmann::ordered_json::array();
  for (const BrokenChunkCopy& copy : record.copies)
    copies.push_back({{"target", copy.target}, {"key_id", copy.key_id}, {"handle", copy.handle}});
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["copies"] = std::move(copies);
  return out;
}

std::filesystem::path broken_chunks_path(const std::filesystem::path& app_data_folder) {
  return app_data_folder / broken_chunks_file_name;
}

ErrorOr<void> remember_broken_chunk_copies(const std::filesystem::path& file, std::string_view target,
                                           std::string_view key_id, const std::set<std::string>& handles) {
  // With no handles to add, the file is neither opened nor rewritten.
  if (handles.empty()) return {};
  return modify_json_file<BrokenChunkCopiesRecord>(file, [&](BrokenChunkCopies& record) {
    // Appends without looking for handles already recorded: a, b plus b, c gives a, b, b, c, which
    // the steps below reduce to a, b, c.
    for (const std::string& handle : handles)
      record.copies.push_back({std::string(target), std::string(key_id), handle});
    std::sort(record.copies.begin(), record.copies.end());
    record.copies.erase(std::unique(record.copies.begin(), record.copies.end()), record.copies.end());
  });
}

std::set<std::string> known_broken_chunk_copies(const std::filesystem::path& file, std::string_view target,
                                                std::string_view key_id) {
  std::set<std::string> handles;
  // Both must match, as a handle names a copy only within its own target and key folder.
  for (const BrokenChunkCopy& copy : load_json_or_default<BrokenChunkCopiesRecord>(file).copies)
    if (copy.target == target && copy.key_id == key_id) handles.insert(copy.handle);
  return handles;
}

}  // namespace corvane
