#pragma once
// Older manifests of one copy slot, kept as "g-<ms>" objects beside its
// "current" so that a backup can be restored as it was a few runs ago.

#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cloud_backup {

// The number of "g-" followed by an unsigned 64-bit decimal (one leading "+"
// allowed), else none.
std::optional<std::uint64_t> parse_generation_name(std::string_view name);

// Copies the slot's manifest object to "g-<its modified ms, else now>";
// none when there is nothing to copy, or when the unchanged mark is set and
// the object is still the one the backup was prepared against.
ErrorOr<std::optional<std::uint64_t>> archive_current_as_generation(const CloudLayout& layout,
                                                                    const CloudPath& slot_folder,
                                                                    std::string_view object_name,
                                                                    const std::optional<std::string>& fingerprint,
                                                                    bool unchanged);

// Deletes the generations beyond the newest `keep` (the one just written
// counted even when the listing misses it); answers how many are kept.
// Failures are logged, never answered.
std::uint64_t list_backup_generations(const CloudLayout& layout, const CloudPath& slot_folder,
                                      std::optional<std::uint64_t> just_written, std::uint32_t keep);

}  // namespace corvane::cloud_backup
