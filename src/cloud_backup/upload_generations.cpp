/*
 * Keeps a slot's earlier manifests by copying the present one under a numbered name, then prunes
 * the copies by number. The upload archives before it sends the new manifest, since afterwards the
 * old bytes would no longer be the current object. The number archiving returns is passed to the
 * pruning once that manifest is stored. An archiving error reaches the caller, while pruning only
 * logs its failures.
 */
#include "cloud_backup/upload_generations.hpp"

#include "base/decimal.hpp"
#include "base/sha256_hex.hpp"
#include "core/log.hpp"
#include "encrypted_backup/chunk_verify.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace corvane::cloud_backup {

std::optional<std::uint64_t> parse_generation_name(std::string_view name) {
  if (!name.starts_with("g-")) return std::nullopt;
  return base::parse_decimal(name.substr(2));
}

ErrorOr<std::optional<std::uint64_t>> archive_current_as_generation(const CloudLayout& layout,
                                                                    const CloudPath& slot_folder,
                                                                    std::string_view object_name,
                                                                    const std::optional<std::string>& fingerprint,
                                                                    bool unchanged) {
  auto current = TRY(find_oldest_child(layout, slot_folder, object_name));
  if (!current) return std::optional<std::uint64_t>();
  Bytes bytes = TRY(layout.store().get_file(current->handle));
  // Without a fingerprint the bytes can't be matched, so the copy is made even when the snapshot
  // is marked unchanged.
  if (unchanged && fingerprint && *fingerprint == base::sha256_hex(bytes))
    return std::optional<std::uint64_t>();
  std::int64_t now = layout.clock().wall_ms();
  // Clamped at zero before the cast: a negative time would wrap to a huge number and sort as the
  // newest generation.
  std::uint64_t number = current->modified_ms ? static_cast<std::uint64_t>(std::max<std::int64_t>(*current->modified_ms, 0))
                                              : static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  TRY(put_file_at_path(layout, slot_folder, fmt::format("g-{}", number), bytes));
  return std::optional<std::uint64_t>(number);
}

std::uint64_t list_backup_generations(const CloudLayout& layout, const CloudPath& slot_folder,
                                      std::optional<std::uint64_t> just_written, std::uint32_t keep) {
  auto listed = list_folder_at_path(layout, slot_folder);
  if (!listed) {
    log::warn("corvane::cloud_backup", "failed to list backup generations: {}", listed.error());
    // With no listing nothing is deleted, and the limit itself stands in for the count.
    return keep;
  }
  // The pointers lead into `listed`, which must stay alive and unaltered until the deletions are
  // done.
  std::vector<std::pair<std::uint64_t, const CloudEntry*>> generations;
  for (const CloudEntry& entry : *listed)
    if (!entry.is_folder)
      if (auto number = parse_generation_name(entry.name)) generations.emplace_back(*number, &entry);
  std::stable_sort(generations.begin(), generations.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::uint64_t> numbers;
  for (const auto& [number, entry] : generations) numbers.push_back(number);
  if (just_written && std::find(numbers.begin(), numbers.end(), *just_written) == numbers.end()) {
    numbers.push_back(*just_written);
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
  }
  // With `keep` 2, 30 and 20 listed and 40 just written, `numbers` is 40, 30, 20: 40 and 30 stay,
  // 20 is deleted.
  std::set<std::uint64_t> kept(numbers.begin(), numbers.begin() + std::min<std::size_t>(keep, numbers.size()));
  for (const auto& [number, entry] : generations) {
    if (kept.contains(number)) continue;
    if (auto deleted = layout.store().delete_entry(entry->handle); !deleted)
      log::warn("corvane::cloud_backup", "failed to prune an old backup generation: {}", deleted.error());
  }
  // A generation whose deletion failed is not counted, though it may still be stored.
  return kept.size();
}

}  // namespace corvane::cloud_backup
