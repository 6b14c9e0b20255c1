// The JSON state records: settings, the undo journal, and every record the
// data folder keeps (the broken cloud chunk copies among them), all read by
// the strict reader from bytes on disk that anyone may have edited.
#include "fuzz_support.hpp"

#include "backup_key/backup_history.hpp"
#include "cloud_backup/stamps.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_broken_chunks.hpp"
#include "core/device_identity.hpp"
#include "core/project_settings.hpp"
#include "core/settings_file.hpp"
#include "core/strict_json.hpp"
#include "plugin/version_floors.hpp"
#include "versions/undo_journal.hpp"

#include <concepts>

using namespace corvane;

namespace {

// What a record keeps while loaded but never writes back, by design: the
// comparison after a save leaves it out.
void forget_unwritten(SettingsFile& settings) { settings.zarn_source.reset(); }
template <typename T>
void forget_unwritten(T&) {}

// A record that was read and is written again in the stored form reads back
// as the same record: otherwise the next save would lose or change data.
template <typename R>
void check_record(std::string_view text) {
  auto record = R::parse(text);
  if (!record) return;
  auto stored = json::write_pretty(R::encode(*record));
  if (!stored) return;  // a string that is not UTF-8: refused when writing, never written
  auto again = R::parse(*stored);
  fuzz::require(again.has_value(), "a written record reads back");
  if constexpr (std::equality_comparable<typename R::Record>) {
    forget_unwritten(*record);
    fuzz::require(*again == *record, "a written record reads back the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  if (auto tree = json::parse_tree(text)) {
    fuzz::require(tree->end <= text.size(), "a parsed value ends inside the text");
    (void)json::Value(*tree, text).to_plain();
  }
  check_record<SettingsRecord>(text);
  if (auto journal = parse_journal(text))
    fuzz::require(parse_journal(encode_journal(*journal)).has_value(), "a written journal reads back");
  check_record<HistoryRecord>(text);
  check_record<DeviceIdentityRecord>(text);
  check_record<ProjectSettingsRecord>(text);
  check_record<plugin::VersionFloorsRecord>(text);
  check_record<cloud_backup::StampCacheRecord>(text);
  check_record<cloud_maintenance::RefCacheRecord>(text);
  check_record<BrokenChunkCopiesRecord>(text);
  return 0;
}
