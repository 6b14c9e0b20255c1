#pragma once
// A diagnostic of how a backup target's storage behaves: many small writes
// into one folder, paged listing, whether deleting a folder makes its
// objects unreachable and how soon, and how large a folder property it
// takes. Everything happens in "crv2-probe" beside the backups and is
// removed before the probe answers.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_store/cloud_store.hpp"
#include "core/app.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

inline constexpr std::uint64_t max_probe_children = 20000;
inline const Error probe_children_error{codes::invalid_request, "children must be between 1 and 20000"};
inline constexpr std::string_view probe_folder_name = "crv2-probe";
inline constexpr std::string_view probe_progress_event = "cloud-probe-progress";

struct ProbeReport {
  std::uint64_t children = 0;
  std::uint64_t create_ms = 0;
  std::uint64_t list_ms = 0;
  std::uint64_t list_pages = 0;
  std::uint64_t listed = 0;
  std::optional<bool> delete_removes_children;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> readable_after_delete;  // (ms since deletion, readable)
  std::uint64_t leftover_children_deleted = 0;
  std::optional<bool> props_124_accepted;
  std::optional<bool> props_125_rejected;
  std::vector<std::string> notes;
};

struct ProbeProgress {
  std::string stage;  // "create", "list", "after-delete-check", "after-delete"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ProbeProgress&) const = default;
};

nlohmann::json to_json_value(const ProbeReport& report);
void emit_probe_progress(const App& app, const ProbeProgress& progress);

using ProbeSink = std::function<void(const ProbeProgress&)>;

// The 64-digit zero-padded hex name of a test object.
std::string probe_object_name(std::uint64_t index);

// The indices read after the deletion: all of fewer than 11, else the
// first, the middle and the last.
std::vector<std::uint64_t> probe_sample(std::uint64_t children);

// `children` is 1 to 20000 (the command checks it).
ErrorOr<ProbeReport> probe_cloud_target(CloudStore& store, std::uint64_t children, const ProbeSink& sink,
                                        CloudClock& clock = system_cloud_clock());

}  // namespace corvane::cloud_maintenance
