#pragma once
// What the stored-data window shows of a backup target: a tree that follows
// the cloud layout (keys, devices, projects, manifests, revocation records)
// and the raw folders and files above it, one page at a time; the deletion of
// raw objects, singly or many in parallel with progress events; and the
// per-key project lists that the key migration check compares.

#include "backup_key/backup_crypto.hpp"
#include "base/channel.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/app.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "plugin/host.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Both views ask the store for pages of this size, one page per call.
inline constexpr std::uint32_t browser_page_size = 100;
inline constexpr std::size_t max_delete_workers = 6;

struct TreeNode {
  CloudPath path;
  std::string kind;  // "key", "device", "project", "manifest", "revoked"
  std::string label;
  std::optional<CloudPath> children;  // none for a leaf
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
  CloudProps meta;
  bool current_key = false;
  bool this_device = false;
  bool can_delete = false;
  std::optional<std::uint64_t> generation;
};

struct RawEntry {
  CloudPath path;  // relative to the storage's root, not to "crv2"
  bool is_folder = false;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
};

template <typename T>
struct BrowserPage {
  std::vector<T> items;
  std::optional<std::string> next_page_token;
};

// What a tree listing knows about this installation.
struct TreeContext {
  std::optional<std::string> backup_id;  // none without a key file
  std::optional<BackupKey> key;          // none when the keychain cannot give it
  DeviceIdentity device;
};

nlohmann::json to_json_value(const TreeNode& node);
nlohmann::json to_json_value(const RawEntry& entry);
template <typename T>
nlohmann::json to_json_value(const BrowserPage<T>& page) {
  nlohmann::json items = nlohmann::json::array();
  for (const T& item : page.items) items.push_back(to_json_value(item));
  return {{"items", std::move(items)},
          {"next_page_token", page.next_page_token ? nlohmann::json(*page.next_page_token) : nlohmann::json(nullptr)}};
}

// "g-" and an unsigned 64-bit decimal (one leading "+" allowed), else none.
std::optional<std::uint64_t> parse_generation_name(std::string_view name);
// "プロジェクト " and the first 8 digits of the id.
std::string project_fallback_label(std::string_view project_id);

// One page of the tree under a path of the layout (relative to "crv2").
// Entries that are not what the listed folder should hold are skipped, so a
// page may be empty and still have a next page.
ErrorOr<BrowserPage<TreeNode>> list_cloud_tree_page(CloudStore& store, const TreeContext& context,
                                                    const CloudPath& path,
                                                    const std::optional<std::string>& page_token);

// Every entry the raw path names (the oldest folder of each name on the way),
// files and folders alike; empty when something on the way is missing.
ErrorOr<std::vector<CloudEntry>> find_raw_entries(CloudStore& store, const CloudPath& path);
// One page of the raw folder the path names; of same-named entries of one
// kind only the oldest is listed.
ErrorOr<BrowserPage<RawEntry>> list_raw_page(CloudStore& store, const CloudPath& path,
                                             const std::optional<std::string>& page_token);

inline const Error storage_root_delete_error{codes::invalid_cloud_path, "the storage root itself cannot be deleted"};

// Deletes every entry the path names, in order, stopping at the first
// failure; answers how many were deleted.
ErrorOr<std::size_t> delete_raw_path(CloudStore& store, const CloudPath& path);

// Sorted, without duplicates, and without paths inside another given path.
std::vector<CloudPath> normalize_raw_paths(std::vector<CloudPath> paths);

// The payload of "cloud-app-data-delete-progress".
struct DeleteProgress {
  std::string phase;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> current;
  bool finished = false;
  std::optional<std::string> error;
  bool operator==(const DeleteProgress&) const = default;
};
inline constexpr std::string_view cloud_app_data_delete_progress_event = "cloud-app-data-delete-progress";
nlohmann::json to_json_value(const DeleteProgress& progress);
void emit_cloud_app_data_delete_progress(const App& app, const DeleteProgress& progress);

struct DeleteWorkItem {
  std::string handle;
  std::string label;
};

struct DeleteReport {
  enum class Kind { Started, Done, Failed };
  std::string label;
  Kind kind = Kind::Started;
  std::string error;  // for Failed
};

// Reports from the deletion workers to the task that counts them.
using DeleteReportChannel = base::Channel<DeleteReport>;

// Deletes one entry, reporting it under `label`; a failure sets `stop`.
void delete_reporting(CloudStore& store, const std::string& handle, const std::string& label,
                      DeleteReportChannel& channel, std::atomic<bool>& stop);

// The counting side of a parallel deletion: runs `delete_one(position,
// channel, stop)` for every position below `count` on up to `width`
// threads, folds the reports into `progress` and reports it after each one,
// then, once every thread has ended, once more as finished. Setting `stop`
// ends the hand-out (items already started finish). Answers "failed to
// spawn thread: …" when a thread could not start, else the first failure
// reported.
using DeleteOne = std::function<void(std::size_t, DeleteReportChannel&, std::atomic<bool>&)>;
std::optional<Error> run_deletion_workers(std::size_t count, std::size_t width, const DeleteOne& delete_one,
                                          DeleteProgress& progress,
                                          const std::function<void(const DeleteProgress&)>& report);

// Deletes what every given raw path names on at most six threads, reporting
// progress as it goes; answers the number of objects, or the first error
// after every started deletion has finished and the final report was made.
ErrorOr<std::size_t> delete_raw_paths(CloudStore& store, std::vector<CloudPath> paths,
                                      const std::function<void(const DeleteProgress&)>& report);

// The projects stored under a key: project id to the name of the first
// device listed that holds it (in any copy slot).
ErrorOr<std::map<std::string, std::string>> cloud_key_status(const CloudLayout& layout);
// "{first 8 digits} ({device})" (or just the digits for a nameless device)
// of each project of `a` that `b` lacks, by project id.
std::vector<std::string> set_difference_keys(const std::map<std::string, std::string>& a,
                                             const std::map<std::string, std::string>& b);

}  // namespace corvane
