/*
 * Checks each backup manifest against the objects the key folder stores and gives it the status
 * "ok", "broken" or "unverified". The walk supplies the backups, the chunk index and each
 * manifest's references. A deep run first downloads and verifies every referenced chunk that is
 * stored, once per chunk however many manifests share it, and keeps the outcomes by identifier.
 * The pass over the manifests then combines those outcomes with missing objects and implausible
 * sizes, so a single bad chunk counts against every manifest that references it.
 */
#include "cloud_maintenance/verification.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "cloud_backup/retries.hpp"
#include "cloud_maintenance/reference_walk.hpp"
#include "encrypted_backup/chunk_verify.hpp"

namespace corvane::cloud_maintenance {
namespace {

// An empty `error` means some copy verified. With an error set, `downloaded` tells a chunk whose
// content failed the check from one that could not be fetched.
struct DeepOutcome {
  bool downloaded = false;
  std::optional<Error> error;
  std::vector<std::string> broken_handles;  // copies that downloaded and did not open
};

// Holds references only and is shared by all workers, so the store, key and index must outlive the
// pool run.
struct DeepContext {
  CloudStore& store;
  const BackupKey& key;
  const ChunkIndex& index;
};

// A chunk is good when any of its copies verifies, since a restore falls
// back to the next copy; the answer for a bad chunk is its best copy's.
ErrorOr<DeepOutcome> maintenance_worker(const std::string& id, DeepContext& context, std::atomic<bool>&) {
  // `copies` has entries only for names listed more than once; any other chunk has its single
  // object. The at() relies on the caller passing only identifiers the index holds.
  auto copies = context.index.copies.find(id);
  std::vector<CloudEntry> entries = copies != context.index.copies.end()
                                        ? copies->second
                                        : std::vector<CloudEntry>{context.index.objects.at(id)};
  std::optional<DeepOutcome> first;
  std::vector<std::string> broken;
  for (const CloudEntry& entry : entries) {
    auto bytes = context.store.get_file(entry.handle);
    if (!bytes) {
      // A copy that could not be fetched is not proven bad, so its handle stays out of the broken
      // list.
      if (!first) first = DeepOutcome{false, bytes.error(), {}};
      continue;
    }
    auto checked = encrypted_backup::verify_chunk(*bytes, context.key, id);
    // Entered before the result is looked at and taken back on success, so a good chunk still
    // reports the bad copies tried ahead of it. Copies after the first good one are not
    // downloaded.
    broken.push_back(entry.handle);
    if (checked) {
      broken.pop_back();
      return DeepOutcome{true, std::nullopt, std::move(broken)};
    }
    // A failed check outranks a failed download: if copy one cannot be fetched and copy two does
    // not verify, the chunk is reported as downloaded with copy two's error. Later failures do not
    // replace that.
    if (!first || !first->downloaded) first = DeepOutcome{true, checked.error(), {}};
  }
  first->broken_handles = std::move(broken);
  return *first;
}

nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

}  // namespace

// Separates errors that condemn the backup itself from all others, such as a failed read, after
// which its state is simply unknown.
bool is_broken_backup_error(const Error& error) {
  static constexpr std::array<ErrorCode, 8> broken_codes = {
      codes::wrong_backup_key,   codes::invalid_backup_manifest, codes::backup_id_mismatch,
      codes::unsupported_backup_version, codes::unsafe_restore_path, codes::missing_backup_chunk,
      codes::corrupt_backup_chunk, codes::corrupt_backup_manifest};
  return std::any_of(broken_codes.begin(), broken_codes.end(), [&](ErrorCode code) { return has_code(error, code); });
}

nlohmann::json serialize_manifest_check(const ManifestCheck& check) {
  return {{"manifest_id", check.manifest_id},
          {"folder", check.folder},
          {"device_name", check.device_name},
          {"generation", optional_json(check.generation)},
          {"status", check.status},
          {"total_chunks", check.total_chunks},
          {"missing", check.missing},
          {"bad_size", check.bad_size},
          {"corrupt", check.corrupt},
          {"unreadable", check.unreadable},
          {"detail", optional_json(check.detail)}};
}

nlohmann::json to_json_value(const VerifyReport& report) {
  nlohmann::json manifests = nlohmann::json::array();
  for (const ManifestCheck& check : report.manifests) manifests.push_back(serialize_manifest_check(check));
  return {{"deep", report.deep}, {"manifests", std::move(manifests)}, {"chunks_checked", report.chunks_checked}};
}

ErrorOr<VerifyReport> verify_backups_locked(const CloudLayout& layout, const BackupKey& key, const ProgressSink& sink,
                                            RefCache& cache, bool deep) {
  make_progress_record(sink, "verifying", "manifests", 0, 0);
  auto [backups, index, walk] = TRY(walk_key_folder(layout, key, cache, sink, "verifying", ListingMode::Lenient));

  VerifyReport report{.deep = deep};
  std::map<std::string, DeepOutcome> outcomes;
  if (deep) {
    std::vector<std::string> ids;
    // Referenced chunks that are not stored are left out here; the manifest pass below counts them
    // as missing.
    for (const std::string& id : walk.referenced)
      if (index.objects.contains(id)) ids.push_back(id);
    report.chunks_checked = ids.size();
    make_progress_record(sink, "verifying", "chunks", ids.size(), 0);
    if (!ids.empty()) {
      DeepContext context{layout.store(), key, index};
      std::uint64_t done = 0;
      auto results =
          cloud_backup::run_on_scoped_workers(ids, maintenance_worker, context, [&](std::size_t, const DeepOutcome&) {
            make_progress_record(sink, "verifying", "chunks", ids.size(), ++done);
          });
      // The pool fails only when no worker could run; nothing was checked.
      if (!results) return fail(results.error());
      // Results are matched to identifiers by position. The handles are collected before the
      // outcome is moved away, and they include bad copies of chunks that verified through another
      // copy.
      for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const std::string& handle : (*results)[i].broken_handles) report.broken_copies.insert(handle);
        outcomes[ids[i]] = std::move((*results)[i]);
      }
    }
  }

  for (const ListedBackup& backup : backups) {
    ManifestCheck check{manifest_path_text(backup), backup.project_name, backup.device_name, backup.generation};
    // Relies on the walk holding a result, be it a list or an error, for every backup it returns.
    const ReferenceResult& result = walk.results.at(check.manifest_id);
    if (!result) {
      check.status = is_broken_backup_error(result.error()) ? "broken" : "unverified";
      check.detail = result.error().text();
      report.manifests.push_back(std::move(check));
      continue;
    }
    check.total_chunks = result->size();
    for (const std::string& id : *result) {
      auto object = index.objects.find(id);
      if (object == index.objects.end()) {
        ++check.missing;
        continue;
      }
      const auto& size = object->second.size;
      // A listing without a size is not judged. The chunk goes on to the deep outcome, so one
      // chunk can count as both bad size and corrupt.
      if (size && (*size < min_chunk_object_size || *size > max_chunk_object_size)) ++check.bad_size;
      auto outcome = outcomes.find(id);
      // Without a deep run there are no outcomes, so "ok" then means only that every chunk is
      // present and no listed size is out of range.
      if (outcome == outcomes.end() || !outcome->second.error) continue;
      ++(outcome->second.downloaded ? check.corrupt : check.unreadable);
      // Only the first failing chunk, in identifier order, supplies the detail text.
      if (!check.detail) check.detail = outcome->second.error->text();
    }
    // Proven damage wins over doubt: 1 corrupt and 2 unreadable gives "broken", while 2 unreadable
    // alone gives "unverified".
    check.status = check.missing + check.bad_size + check.corrupt > 0 ? "broken"
                   : check.unreadable > 0                             ? "unverified"
                                                                      : "ok";
    report.manifests.push_back(std::move(check));
  }
  std::stable_sort(report.manifests.begin(), report.manifests.end(),
                   [](const ManifestCheck& a, const ManifestCheck& b) {
                     if (a.folder != b.folder) return a.folder < b.folder;
                     if (a.device_name != b.device_name) return a.device_name < b.device_name;
                     // The current manifest comes before its generations, which follow from the
                     // highest number down: current, 12, 3.
                     if (a.generation.has_value() != b.generation.has_value()) return !a.generation.has_value();
                     return a.generation.value_or(0) > b.generation.value_or(0);
                   });
  return report;
}

}  // namespace corvane::cloud_maintenance
