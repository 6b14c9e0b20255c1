/*
 * Lists, labels and deletes what is stored in a backup target, in two views. The tree view accepts
 * only recognised paths and turns entries into typed nodes, while the raw view walks folder names
 * as they are and copes with several entries of one name. Bulk deletion first reduces its paths,
 * then resolves them to handles, and only then starts workers, which report through a channel into
 * one DeleteProgress. At the end, cloud_key_status and set_difference_keys collect the projects
 * stored under a key and name those that another such collection lacks.
 */
#include "stored_data/cloud_tree.hpp"

#include "base/run_workers.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "stored_data/cloud_folder_delete.hpp"

#include <fmt/ranges.h>

#include <algorithm>

namespace corvane {
namespace {

using nlohmann::json;

// An absent value becomes null, so the member still appears in the output.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json props_json(const CloudProps& props) {
  // Starting from an object makes empty props come out as {} and not as null.
  json out = json::object();
  for (const auto& [key, value] : props) out[key] = value;
  return out;
}

std::unexpected<Error> invalid_path(const CloudPath& path) {
  return fail(codes::invalid_cloud_path, fmt::format("{}", fmt::join(path, "/")));
}

std::string meta_value(const CloudProps& meta, const std::string& key) {
  auto found = meta.find(key);
  return found == meta.end() ? std::string() : found->second;
}

// The stored name is decoded only when the folder belongs to the current key and that key is at
// hand; if this gives no name, the short ID stands in.
std::string project_label(const TreeContext& context, bool key_matches, const ProjectFolderId& id,
                          const CloudProps& meta) {
  std::optional<std::string> name;
  if (key_matches && context.key) name = decode_cloud_project_name(*context.key, meta);
  std::string label = name ? *name : project_fallback_label(id.project_id);
  // Copy 0 has no suffix and copy 1 shows as "(2)". The number is widened before one is added, so
  // the largest value of a narrower type does not wrap to 0.
  if (id.copy != 0) label = fmt::format("{} ({})", label, static_cast<std::uint64_t>(id.copy) + 1);
  return label;
}

// The node an entry of the listed folder becomes, if any.
ErrorOr<std::optional<TreeNode>> tree_node(const CloudLayout& layout, const TreeContext& context,
                                           const CloudPath& listed, const CloudEntry& entry) {
  // What an entry is depends on the depth of the listed folder, and each branch below also checks
  // the entry's name or type where the level demands it. An entry that does not fit is skipped
  // without an error, whereas a failed metadata read fails the whole listing.
  TreeNode node{.path = cloud_path_push(listed, entry.name), .size = entry.size, .modified_ms = entry.modified_ms};
  const std::size_t depth = listed.size();
  // An accepted path of two or more segments names a key folder second
  // only below "keys"; revoked/<name> is accepted too.
  const bool under_key = depth >= 2 && listed[0] == "keys";
  const bool under_devices = under_key && depth >= 3 && listed[2] == "devices";
  // The order matters: under_key guarantees that listed[1] exists before it is parsed and
  // dereferenced.
  const bool path_key_matches = under_key && backup_id_matches_key(context.backup_id, *parse_key_id(listed[1]));

  if (depth == 1 && listed[0] == "keys") {
    auto key_id = parse_key_id(entry.name);
    if (!entry.is_folder || !key_id) return std::nullopt;
    node.kind = "key";
    node.label = key_id->substr(0, 8);
    // Opening a key node goes straight to its "devices" folder, skipping a level, so node.path and
    // node.children differ here.
    node.children = cloud_path_push(node.path, "devices");
    node.meta = TRY(read_folder_meta(layout, entry));
    node.current_key = backup_id_matches_key(context.backup_id, *key_id);
    // Any key folder can be deleted as a whole, in line with acquire_cloud_lock, which asks for no
    // matching key in that scope.
    node.can_delete = true;
  } else if (depth == 3 && under_devices) {
    auto device_id = parse_device_id(entry.name);
    if (!entry.is_folder || !device_id) return std::nullopt;
    node.kind = "device";
    node.meta = TRY(read_folder_meta(layout, entry));
    node.label = meta_value(node.meta, "name");
    node.children = node.path;
    node.current_key = path_key_matches;
    node.this_device = *device_id == context.device.device_id;
    // Devices, like projects further down, are deletable only within the current key's folder, the
    // same condition that acquire_cloud_lock enforces.
    node.can_delete = node.current_key;
  } else if (depth == 4 && under_devices) {
    auto project = parse_project_folder_id(entry.name);
    if (!entry.is_folder || !project) return std::nullopt;
    node.kind = "project";
    node.meta = TRY(read_folder_meta(layout, entry));
    node.label = project_label(context, path_key_matches, *project, node.meta);
    node.children = node.path;
    node.current_key = path_key_matches;
    // The owner is the device folder being listed. If its name does not parse, the empty optional
    // compares unequal and the flag is false.
    node.this_device = parse_device_id(listed[3]) == context.device.device_id;
    node.can_delete = node.current_key;
  } else if (depth == 5 && under_devices) {
    auto generation = parse_generation_name(entry.name);
    if (entry.is_folder || (entry.name != "current" && !generation)) return std::nullopt;
    node.kind = "manifest";
    node.label = entry.name;
    node.current_key = path_key_matches;
    // "current" has no generation number and so cannot be deleted here, while "g-12" can and
    // carries generation 12.
    node.can_delete = generation.has_value();
    node.generation = generation;
  } else if (depth == 1 && listed[0] == "revoked") {
    node.kind = "revoked";
    node.label = entry.name;
    node.meta = TRY(read_folder_meta(layout, entry));
  } else {
    return std::nullopt;
  }
  return node;
}

}  // namespace

nlohmann::json to_json_value(const TreeNode& node) {
  return {{"path", node.path},
          {"kind", node.kind},
          {"label", node.label},
          {"children", optional_json(node.children)},
          {"size", optional_json(node.size)},
          {"modified_ms", optional_json(node.modified_ms)},
          {"meta", props_json(node.meta)},
          {"current_key", node.current_key},
          {"this_device", node.this_device},
          {"can_delete", node.can_delete},
          {"generation", optional_json(node.generation)}};
}

nlohmann::json to_json_value(const RawEntry& entry) {
  return {{"path", entry.path},
          {"is_folder", entry.is_folder},
          {"size", optional_json(entry.size)},
          {"modified_ms", optional_json(entry.modified_ms)}};
}

std::optional<std::uint64_t> parse_generation_name(std::string_view name) {
  if (!name.starts_with("g-")) return std::nullopt;
  return base::parse_decimal(name.substr(2));
}

// An ID shorter than eight characters is used whole, as substr stops at the end.
std::string project_fallback_label(std::string_view project_id) {
  return fmt::format("プロジェクト {}", project_id.substr(0, 8));
}

ErrorOr<BrowserPage<TreeNode>> list_cloud_tree_page(CloudStore& store, const TreeContext& context,
                                                    const CloudPath& path,
                                                    const std::optional<std::string>& page_token) {
  TRY(classify_cloud_path(path));
  // No key is chosen for this layout, because the path to list already names its key folder in
  // full.
  CloudLayout layout = new_cloud_layout(store, "");
  CloudPage page = TRY(list_page_at_path(layout, path, page_token, browser_page_size));
  BrowserPage<TreeNode> out{.next_page_token = page.next_page_token};
  for (const CloudEntry& entry : page.entries) {
    // Skipped entries are not made up for, so a page may hold few items or none while its token
    // still leads on. Only a missing token marks the end.
    if (entry.name == folder_meta_name) continue;
    if (auto node = TRY(tree_node(layout, context, path, entry))) out.items.push_back(std::move(*node));
  }
  return out;
}

// Returns all entries that bear the last segment's name, files and folders alike, since a store
// may hold several. For a/b/c it picks one folder "a", one folder "b" in it, and then returns
// every "c" found there.
ErrorOr<std::vector<CloudEntry>> find_raw_entries(CloudStore& store, const CloudPath& path) {
  if (path.empty()) return std::vector<CloudEntry>{};
  for (const std::string& segment : path)
    if (segment.find('/') != std::string::npos) return invalid_path(path);
  std::string parent = TRY(store.root());
  // Written as i + 1 < size so that the last segment is left out. With a single segment the loop
  // does not run and the search happens in the root.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto found = TRY(store.find_child(parent, path[i]));
    // Files have to go before the choice, or an older file of the same name could be taken for the
    // folder.
    std::erase_if(found, [](const CloudEntry& entry) { return !entry.is_folder; });
    const CloudEntry* oldest = oldest_entry(found);
    // A missing parent means there is nothing to find, which is an empty result and not an error.
    if (!oldest) return std::vector<CloudEntry>{};
    parent = oldest->handle;
  }
  return store.find_child(parent, path.back());
}

ErrorOr<BrowserPage<RawEntry>> list_raw_page(CloudStore& store, const CloudPath& path,
                                             const std::optional<std::string>& page_token) {
  std::string folder;
  if (path.empty()) {
    folder = TRY(store.root());
  } else {
    auto found = TRY(find_raw_entries(store, path));
    std::erase_if(found, [](const CloudEntry& entry) { return !entry.is_folder; });
    const CloudEntry* oldest = oldest_entry(found);
    // A folder that is not there reads as an empty last page.
    if (!oldest) return BrowserPage<RawEntry>{};
    folder = oldest->handle;
  }
  CloudPage page = TRY(store.list_children(folder, page_token, browser_page_size));
  // Same-named entries of one kind: the oldest stands where the first was.
  std::vector<std::vector<CloudEntry>> groups;
  for (CloudEntry& entry : page.entries) {
    // Groups are formed within this page only. Files a, b, a and a folder a make three groups in
    // that order: both files a, then b, then the folder a.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<CloudEntry>& g) {
      return g.front().name == entry.name && g.front().is_folder == entry.is_folder;
    });
    if (group == groups.end()) groups.push_back({std::move(entry)});
    else group->push_back(std::move(entry));
  }
  BrowserPage<RawEntry> out{.next_page_token = page.next_page_token};
  for (const std::vector<CloudEntry>& group : groups) {
    // Each group was created with an entry in it, so there is an oldest one to dereference.
    const CloudEntry& oldest = *oldest_entry(group);
    out.items.push_back(RawEntry{cloud_path_push(path, oldest.name), oldest.is_folder, oldest.size, oldest.modified_ms});
  }
  return out;
}

// Removes every entry of that name, not just the oldest. The first failure ends the loop with an
// error, and entries deleted before it stay deleted.
ErrorOr<std::size_t> delete_raw_path(CloudStore& store, const CloudPath& path) {
  if (path.empty()) return fail(storage_root_delete_error);
  auto entries = TRY(find_raw_entries(store, path));
  std::size_t deleted = 0;
  for (const CloudEntry& entry : entries) {
    TRY(store.delete_entry(entry.handle));
    ++deleted;
  }
  return deleted;
}

// Drops paths that lie inside another given path, and duplicates too, because an equal path counts
// as inside. From a/b, ab, a and a/b/c the sorted order is a, a/b, a/b/c, ab, and a and ab remain.
// The comparison goes by segments, so ab is not inside a.
std::vector<CloudPath> normalize_raw_paths(std::vector<CloudPath> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<CloudPath> out;
  for (CloudPath& path : paths) {
    // Sorted, every path inside a kept one follows it directly or after
    // others inside it, so the last kept path is the only one to compare.
    if (!out.empty() && path.size() >= out.back().size() &&
        std::equal(out.back().begin(), out.back().end(), path.begin()))
      continue;
    out.push_back(std::move(path));
  }
  return out;
}

nlohmann::json to_json_value(const DeleteProgress& progress) {
  return {{"phase", progress.phase},
          {"total", progress.total},
          {"completed", progress.completed},
          {"failed", progress.failed},
          {"current", optional_json(progress.current)},
          {"finished", progress.finished},
          {"error", optional_json(progress.error)}};
}

void emit_cloud_app_data_delete_progress(const App& app, const DeleteProgress& progress) {
  app.emit(cloud_app_data_delete_progress_event, to_json_value(progress));
}

// Sends Started and then exactly one of Done or Failed. The stop flag is raised before the failure
// is sent, so the workers can see it without waiting for the message to be handled.
void delete_reporting(CloudStore& store, const std::string& handle, const std::string& label,
                      DeleteReportChannel& channel, std::atomic<bool>& stop) {
  channel.send(DeleteReport{label, DeleteReport::Kind::Started, {}});
  if (auto deleted = store.delete_entry(handle); deleted) {
    channel.send(DeleteReport{label, DeleteReport::Kind::Done, {}});
  } else {
    stop.store(true);
    channel.send(DeleteReport{label, DeleteReport::Kind::Failed, deleted.error().text()});
  }
}

ErrorOr<std::size_t> delete_raw_paths(CloudStore& store, std::vector<CloudPath> paths,
                                      const std::function<void(const DeleteProgress&)>& report) {
  paths = normalize_raw_paths(std::move(paths));
  // The empty path sorts before all others, so looking at the front one is enough to find it.
  if (!paths.empty() && paths.front().empty()) return fail(storage_root_delete_error);
  std::vector<DeleteWorkItem> items;
  for (const CloudPath& path : paths) {
    std::string label = fmt::format("{}", fmt::join(path, "/"));
    // Everything is looked up before anything is deleted, so a failed lookup leaves the store
    // untouched. Entries of one name become separate work items with the same label.
    for (const CloudEntry& entry : TRY(find_raw_entries(store, path))) items.push_back(DeleteWorkItem{entry.handle, label});
  }

  DeleteProgress progress{.phase = "deleting", .total = items.size()};
  // Announces the total before any work begins, even when it is 0.
  report(progress);
  auto first_error = run_deletion_workers(
      items.size(), max_delete_workers,
      [&](std::size_t position, DeleteReportChannel& channel, std::atomic<bool>& stop) {
        delete_reporting(store, items[position].handle, items[position].label, channel, stop);
      },
      progress, report);
  // Some entries may already be gone at this point; the progress counts show how many.
  if (first_error) return fail(*first_error);
  return items.size();
}

// The channel, the stop flag and the progress live on this side and are shared by reference, so
// they must last until run_workers returns. The progress is changed without a lock, which relies
// on messages being handled one at a time.
std::optional<Error> run_deletion_workers(std::size_t count, std::size_t width, const DeleteOne& delete_one,
                                          DeleteProgress& progress,
                                          const std::function<void(const DeleteProgress&)>& report) {
  DeleteReportChannel channel;
  std::atomic<bool> stop{false};
  std::optional<Error> first_error;
  std::vector<std::size_t> items = base::positions(count);
  auto ran = base::run_workers(
      std::span(items), width, [&](std::size_t position, std::size_t) { delete_one(position, channel, stop); }, stop,
      channel, [&](DeleteReport message) {
        switch (message.kind) {
          // With several workers this is the item started last, and others may still be under way.
          case DeleteReport::Kind::Started: progress.current = message.label; break;
          case DeleteReport::Kind::Done: ++progress.completed; break;
          case DeleteReport::Kind::Failed:
            ++progress.failed;
            // The first failure to arrive is the one returned; later ones only raise the count.
            if (!first_error) first_error = Error::from_text(message.error);
            break;
        }
        report(progress);
      });
  // A failure of the worker run itself takes precedence over an item's error.
  if (!ran) first_error = Error::from_text(std::move(ran).error());
  // The closing report is sent on success and failure alike. After a stop, completed and failed
  // together can be less than the total.
  progress.current.reset();
  progress.finished = true;
  if (first_error) progress.error = first_error->text();
  report(progress);
  return first_error;
}

// Maps each project ID under the layout's key to the name of a device that holds it. The name is
// empty when the device's metadata has none.
ErrorOr<std::map<std::string, std::string>> cloud_key_status(const CloudLayout& layout) {
  std::map<std::string, std::string> projects;
  for (const CloudEntry& device : TRY(list_folder_without_meta(layout, devices_folder_path(layout.key_id())))) {
    auto device_id = parse_device_id(device.name);
    if (!device.is_folder || !device_id) continue;
    CloudProps meta = TRY(read_folder_meta(layout, device));
    std::string name = meta_value(meta, "name");
    for (const CloudEntry& project :
         TRY(list_folder_without_meta(layout, device_folder_path(layout.key_id(), *device_id)))) {
      auto id = parse_project_folder_id(project.name);
      // The first device listed keeps the project, as try_emplace does not overwrite. Copies of a
      // project share its ID and so fall into one entry.
      if (project.is_folder && id) projects.try_emplace(id->project_id, name);
    }
  }
  return projects;
}

// Only the project IDs are compared, so a project held under different device names in both maps
// is no difference. The labels follow ascending ID order: ID 0123456789 on device Desk gives
// "01234567 (Desk)", and without a device name just "01234567".
std::vector<std::string> set_difference_keys(const std::map<std::string, std::string>& a,
                                             const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [project_id, device_name] : a) {
    if (b.contains(project_id)) continue;
    std::string label = project_id.substr(0, 8);
    if (!device_name.empty()) label += fmt::format(" ({})", device_name);
    out.push_back(std::move(label));
  }
  return out;
}

}  // namespace corvane
