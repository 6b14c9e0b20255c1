#include "cloud_store/cloud_layout.hpp"

#include "base/civil_time.hpp"
#include "base/run_workers.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "plugin/net_host.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t full_listing_page_size = 1000;

std::vector<CloudEntry> keep(std::vector<CloudEntry> entries, bool folders) {
  std::erase_if(entries, [folders](const CloudEntry& entry) { return entry.is_folder != folders; });
  return entries;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_not_found(const Error& error) { return has_code(error, codes::not_found); }

// The props a folder made by resolution carries: its kind, told by its name.
CloudProps kind_props(std::string_view segment) {
  if (parse_key_id(segment)) return {{"kind", "key"}};
  if (parse_device_id(segment)) return {{"kind", "device"}};
  if (parse_project_folder_id(segment)) return {{"kind", "project"}};
  return {};
}

bool known_missing(const CloudLayout& layout, const CloudPath& path) {
  CloudFolderCache& cache = layout.folders();
  std::lock_guard lock(cache.mutex);
  return cache.missing.contains(path) || (!path.empty() && cache.made.contains(CloudPath(path.begin(), path.end() - 1)));
}

void remember_missing(const CloudLayout& layout, const CloudPath& path) {
  CloudFolderCache& cache = layout.folders();
  std::lock_guard lock(cache.mutex);
  cache.missing.insert(path);
}

void remember_made(const CloudLayout& layout, const CloudPath& path) {
  CloudFolderCache& cache = layout.folders();
  std::lock_guard lock(cache.mutex);
  cache.made.insert(path);
}

// This thread is to make the folder, or another thread of the run settled
// it, or (when not waiting) another thread is making it still.
struct MakingClaim {
  bool mine = false;
  std::optional<std::string> settled;
};

// Claims the making of `path` for this thread unless another thread of the
// run has settled it or is making it; with `wait`, waits for that maker.
MakingClaim claim_making(const CloudLayout& layout, const CloudPath& path, bool wait) {
  CloudFolderCache& cache = layout.folders();
  std::unique_lock lock(cache.mutex);
  for (;;) {
    if (auto found = cache.found.find(path); found != cache.found.end()) return {.settled = found->second};
    if (cache.making.insert(path).second) return {.mine = true};
    if (!wait) return {};
    ++cache.waiting;
    cache.settled.wait(lock);
    --cache.waiting;
  }
}

// Gives up this thread's claims once their folders are settled, or their
// making failed and a waiter is to try in its turn.
class MakingClaims {
 public:
  explicit MakingClaims(const CloudLayout& layout) : layout_(layout) {}
  MakingClaims(const MakingClaims&) = delete;
  MakingClaims& operator=(const MakingClaims&) = delete;
  ~MakingClaims() { release(); }

  void hold(const CloudPath& path) { paths_.push_back(path); }
  void release() {
    if (paths_.empty()) return;
    CloudFolderCache& cache = layout_.folders();
    {
      std::lock_guard lock(cache.mutex);
      for (const CloudPath& path : paths_) cache.making.erase(path);
    }
    paths_.clear();
    cache.settled.notify_all();
  }

 private:
  const CloudLayout& layout_;
  std::vector<CloudPath> paths_;
};

ErrorOr<std::string> resolve_or_create(const CloudLayout& layout, const CloudPath& path) {
  auto folder = TRY(resolve_cloud_folder(layout, path, true));
  if (!folder) return fail_without_code("failed to create cloud folder");
  return *folder;
}

// The map in the oldest "_meta" file of the folder; empty when it has none.
ErrorOr<CloudProps> read_meta_file(CloudStore& store, const std::string& folder) {
  auto files = keep(TRY(store.find_child(folder, std::string(folder_meta_name))), false);
  const CloudEntry* oldest = oldest_entry(files);
  if (!oldest) return CloudProps{};
  Bytes bytes = TRY(store.get_file(oldest->handle));
  return parse_meta_json(bytes);
}

// Lower is better: a plausible size (matching where known), no size, the rest.
int chunk_rank(const CloudEntry& entry, const std::optional<std::uint64_t>& expected) {
  if (!entry.size) return 1;
  bool plausible = *entry.size >= min_chunk_object_size && *entry.size <= max_chunk_object_size;
  return plausible && (!expected || *expected == *entry.size) ? 0 : 2;
}

// Lists the chunk area and caches the oldest folder of each wanted prefix;
// the wanted ones not there are remembered as missing, so that making them
// needs no look-up first. Answers the prefixes found.
ErrorOr<std::set<std::string>> cache_prefix_folders(const CloudLayout& layout, const CloudPath& area,
                                                    const std::set<std::string>& wanted) {
  std::map<std::string, std::vector<CloudEntry>> folders;
  for (CloudEntry& entry : TRY(list_folder_at_path(layout, area)))
    if (entry.is_folder && wanted.contains(entry.name)) folders[entry.name].push_back(std::move(entry));
  std::set<std::string> present;
  for (const std::string& prefix : wanted) {
    CloudPath path = cloud_path_push(area, prefix);
    auto listed = folders.find(prefix);
    if (listed == folders.end()) {
      remember_missing(layout, path);
      continue;
    }
    folder_cache_put(layout, path, oldest_entry(listed->second)->handle);
    present.insert(prefix);
  }
  return present;
}

// Another creator may have made the same folder meanwhile: the oldest of
// the folders of its name now listed (none when the look-up failed) wins,
// and the others delete their own. Answers the folder to use, cached.
ErrorOr<std::string> settle_listed_folder(const CloudLayout& layout, const std::string& parent, const CloudPath& path,
                                          const std::string& made, const std::optional<std::vector<CloudEntry>>& listed) {
  CloudStore& store = layout.store();
  const std::string& segment = path.back();
  std::string chosen = made;
  bool yielded = false;
  if (listed) {
    const std::vector<CloudEntry>& now_listed = *listed;
    const CloudEntry* oldest = oldest_entry(now_listed);
    bool listed = std::any_of(now_listed.begin(), now_listed.end(),
                              [&](const CloudEntry& entry) { return entry.handle == made; });
    if (oldest && oldest->handle != made && listed) {
      (void)store.delete_entry(made);
      chosen = oldest->handle;
      yielded = true;
    }
  }
  CloudProps props = kind_props(segment);
  if (!yielded && !props.empty() && !store.supports_folder_props()) {
    std::string meta = TRY(encode_folder_meta(props));
    TRY(store.put_file(chosen, std::string(folder_meta_name), std::nullopt, bytes_of(meta)));
  }
  folder_cache_put(layout, path, chosen);
  if (!yielded) remember_made(layout, path);
  return chosen;
}

ErrorOr<std::string> settle_made_folder(const CloudLayout& layout, const std::string& parent, const CloudPath& path,
                                        const std::string& made) {
  std::optional<std::vector<CloudEntry>> listed;
  if (auto again = layout.store().find_child(parent, path.back())) listed = keep(std::move(*again), true);
  return settle_listed_folder(layout, parent, path, made, listed);
}

// Runs `step(index)` for every index below `count` on up to `workers`
// threads, this one among them; the first failure, once the threads have
// ended.
ErrorOr<void> fan_out(std::size_t count, std::size_t workers, const std::function<ErrorOr<void>(std::size_t)>& step) {
  std::vector<std::size_t> indices = base::positions(count);
  auto ran = base::run_workers(
      std::span(indices), workers, [&](std::size_t index, std::size_t) { return step(index); }, base::never_cancelled,
      base::WorkerOptions{.calling_thread_works = true});
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  return {};
}

// Makes the prefix folders `missing` below the chunk area `parent` side by
// side and settles each against other makers.
ErrorOr<void> make_prefix_folders(const CloudLayout& layout, const std::string& parent, const CloudPath& area,
                                  const std::vector<CloudPath>& missing, std::size_t workers) {
  if (missing.empty()) return {};
  // Every folder is made before any is checked for a concurrent maker's
  // copy, so that one listing of the area, made once all are there, answers
  // every check at once (a look-up per folder costs a call each). No chunk
  // goes in before its folder is settled, so the oldest still wins.
  std::vector<std::string> made(missing.size());
  TRY(fan_out(missing.size(), workers, [&](std::size_t index) -> ErrorOr<void> {
    const std::string& prefix = missing[index].back();
    made[index] = TRY(layout.store().create_folder(parent, prefix, kind_props(prefix))).handle;
    return {};
  }));
  if (missing.size() > 1) {
    if (auto listed = list_folder_at_path(layout, area)) {
      std::map<std::string, std::vector<CloudEntry>> by_name;
      for (CloudEntry& entry : *listed)
        if (entry.is_folder) by_name[entry.name].push_back(std::move(entry));
      for (std::size_t index = 0; index < missing.size(); ++index)
        TRY(settle_listed_folder(layout, parent, missing[index], made[index], std::move(by_name[missing[index].back()])));
      return {};
    }
  }
  return fan_out(missing.size(), workers, [&](std::size_t index) -> ErrorOr<void> {
    TRY(settle_made_folder(layout, parent, missing[index], made[index]));
    return {};
  });
}

}  // namespace

CloudLayout::CloudLayout(CloudStore& store, std::string key_id, CloudClock& clock,
                         std::shared_ptr<CloudFolderCache> folders)
    : store_(store), key_id_(std::move(key_id)), clock_(clock), folders_(std::move(folders)) {
  for (char& c : key_id_)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!folders_) folders_ = std::make_shared<CloudFolderCache>();
}

CloudLayout new_cloud_layout(CloudStore& store, std::string_view key_id, CloudClock& clock,
                             std::shared_ptr<CloudFolderCache> folders) {
  return CloudLayout(store, std::string(key_id), clock, std::move(folders));
}

const CloudEntry* oldest_entry(std::span<const CloudEntry> entries) {
  auto created = [](const CloudEntry& entry) {
    return entry.created_ms ? static_cast<std::uint64_t>(*entry.created_ms) : UINT64_MAX;
  };
  const CloudEntry* best = nullptr;
  for (const CloudEntry& entry : entries) {
    if (!best || created(entry) < created(*best) ||
        (created(entry) == created(*best) && entry.handle < best->handle))
      best = &entry;
  }
  return best;
}

std::optional<std::string> folder_cache_get(const CloudLayout& layout, const CloudPath& path) {
  CloudFolderCache& cache = layout.folders();
  std::lock_guard lock(cache.mutex);
  auto found = cache.found.find(path);
  if (found == cache.found.end()) return std::nullopt;
  return found->second;
}

void folder_cache_put(const CloudLayout& layout, const CloudPath& path, const std::string& handle) {
  CloudFolderCache& cache = layout.folders();
  std::lock_guard lock(cache.mutex);
  cache.found[path] = handle;
  cache.missing.erase(path);
}

void folder_cache_invalidate(const CloudLayout& layout, const CloudPath& path) {
  CloudFolderCache& cache = layout.folders();
  auto below = [&](const CloudPath& cached) {
    return cached.size() >= path.size() && std::equal(path.begin(), path.end(), cached.begin());
  };
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.found, [&](const auto& item) { return below(item.first); });
  std::erase_if(cache.missing, below);
  std::erase_if(cache.made, below);
  // A child gone stale: others may make children in the parent too.
  if (!path.empty()) cache.made.erase(CloudPath(path.begin(), path.end() - 1));
}

ErrorOr<std::optional<std::string>> resolve_cloud_folder(const CloudLayout& layout, const CloudPath& path,
                                                         bool create) {
  if (auto cached = folder_cache_get(layout, path)) return cached;
  CloudStore& store = layout.store();
  std::string current;
  if (auto root = folder_cache_get(layout, {})) {
    current = *root;
  } else {
    std::string storage_root = TRY(store.root());
    auto found = TRY(store.find_child(storage_root, std::string(cloud_root_folder_name)));
    if (const CloudEntry* oldest = oldest_entry(found)) current = oldest->handle;
    else current = TRY(store.create_folder(storage_root, std::string(cloud_root_folder_name), {})).handle;
    folder_cache_put(layout, {}, current);
  }
  CloudPath walked;
  for (const std::string& segment : path) {
    walked.push_back(segment);
    if (auto cached = folder_cache_get(layout, walked)) {
      current = *cached;
      continue;
    }
    // Only a maker takes a folder as missing without asking, since it looks
    // for others of the name right after making its own; a reader may meet
    // a folder another device made meanwhile.
    if (!create || !known_missing(layout, walked)) {
      auto folders = keep(TRY(store.find_child(current, segment)), true);
      if (const CloudEntry* oldest = oldest_entry(folders)) {
        current = oldest->handle;
        folder_cache_put(layout, walked, current);
        continue;
      }
      remember_missing(layout, walked);
    }
    if (!create) return std::nullopt;
    MakingClaim claim = claim_making(layout, walked, true);
    if (claim.settled) {
      current = *claim.settled;
      continue;
    }
    MakingClaims claims(layout);
    claims.hold(walked);
    CloudEntry created = TRY(store.create_folder(current, segment, kind_props(segment)));
    current = TRY(settle_made_folder(layout, current, walked, created.handle));
  }
  return current;
}

ErrorOr<CloudPage> list_page_at_path(const CloudLayout& layout, const CloudPath& path,
                                     const std::optional<std::string>& page_token, std::uint32_t page_size) {
  auto folder = TRY(resolve_cloud_folder(layout, path, false));
  if (!folder) return CloudPage{};
  auto page = layout.store().list_children(*folder, page_token, page_size);
  if (!page && is_not_found(page.error())) {
    folder_cache_invalidate(layout, path);
    return CloudPage{};
  }
  return page;
}

ErrorOr<std::vector<CloudEntry>> list_folder_at_path(const CloudLayout& layout, const CloudPath& path) {
  std::vector<CloudEntry> entries;
  std::optional<std::string> token;
  do {
    CloudPage page = TRY(list_page_at_path(layout, path, token, full_listing_page_size));
    std::move(page.entries.begin(), page.entries.end(), std::back_inserter(entries));
    token = std::move(page.next_page_token);
  } while (token);
  return entries;
}

ErrorOr<std::vector<CloudEntry>> list_folder_without_meta(const CloudLayout& layout, const CloudPath& path) {
  auto entries = TRY(list_folder_at_path(layout, path));
  std::erase_if(entries, [](const CloudEntry& entry) { return entry.name == folder_meta_name; });
  return entries;
}

ErrorOr<std::optional<CloudEntry>> find_oldest_child(const CloudLayout& layout, const CloudPath& folder,
                                                     std::string_view name) {
  auto handle = TRY(resolve_cloud_folder(layout, folder, false));
  if (!handle) return std::nullopt;
  auto files = keep(TRY(layout.store().find_child(*handle, std::string(name))), false);
  const CloudEntry* oldest = oldest_entry(files);
  if (!oldest) return std::nullopt;
  return *oldest;
}

ErrorOr<CloudProps> read_folder_meta(const CloudLayout& layout, const CloudEntry& entry) {
  if (entry.props) return *entry.props;
  if (!entry.is_folder || layout.store().supports_folder_props()) return CloudProps{};
  return read_meta_file(layout.store(), entry.handle);
}

ErrorOr<CloudProps> parse_meta_json(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto meta = json::read_record(
      text, [](const json::Value& value) -> ErrorOr<CloudProps> { return parse_string_members(value, "value of"); });
  if (!meta) return fail_without_code(fmt::format("invalid folder metadata: {}", meta.error()));
  return meta;
}

ErrorOr<std::string> encode_folder_meta(const CloudProps& meta) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : meta) object[key] = value;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& failure) {
    return fail_without_code(fmt::format("failed to encode folder metadata: {}", failure.what()));
  }
}

ErrorOr<CloudProps> read_meta_at_path(const CloudLayout& layout, const CloudPath& path) {
  auto parent_path = cloud_path_of(path);
  if (!parent_path) return CloudProps{};
  auto parent = TRY(resolve_cloud_folder(layout, *parent_path, false));
  if (!parent) return CloudProps{};
  auto folders = keep(TRY(layout.store().find_child(*parent, path.back())), true);
  const CloudEntry* oldest = oldest_entry(folders);
  if (!oldest) return CloudProps{};
  return read_folder_meta(layout, *oldest);
}

ErrorOr<void> write_folder_meta(const CloudLayout& layout, const CloudPath& path, const CloudPropsUpdate& updates) {
  std::string folder = TRY(resolve_or_create(layout, path));
  CloudStore& store = layout.store();
  if (store.supports_folder_props()) {
    TRY(store.set_props(folder, updates));
    return {};
  }
  CloudProps meta = TRY(read_meta_file(store, folder));
  for (const auto& [key, value] : updates) {
    if (value) meta[key] = *value;
    else meta.erase(key);
  }
  std::string encoded = TRY(encode_folder_meta(meta));
  TRY(store.put_file(folder, std::string(folder_meta_name), std::nullopt, bytes_of(encoded)));
  return {};
}

ErrorOr<CloudEntry> put_file_at_path(const CloudLayout& layout, const CloudPath& path, const std::string& name,
                                     std::span<const std::uint8_t> bytes) {
  std::string folder = TRY(resolve_or_create(layout, path));
  return layout.store().put_file(folder, name, std::nullopt, bytes);
}

ErrorOr<CloudEntry> put_object_retrying(CloudStore& store, CloudClock& clock, const std::string& parent,
                                        const std::string& name, const FilledBody& body) {
  static constexpr std::chrono::seconds waits[] = {4s, 8s};
  for (std::size_t attempt = 0;; ++attempt) {
    auto stored = store.put_filled_no_replace(parent, name, body);
    if (stored && stored->size && *stored->size != body.size)
      return fail(codes::cloud_short_write, fmt::format("the backup target kept {} of the {} bytes of {}", *stored->size,
                              body.size, name));
    if (stored || !net::is_transport_failure(stored.error())) return stored;
    // The reply may have been lost after the object arrived.
    if (auto found = store.find_child(parent, name)) {
      for (const CloudEntry& entry : *found)
        if (!entry.is_folder && entry.size == body.size) return entry;
    }
    if (attempt == std::size(waits)) return stored;
    clock.sleep_for(waits[attempt]);
  }
}

ErrorOr<void> store_chunk_object(const CloudLayout& layout, std::string_view chunk_id, const FilledBody& body) {
  std::string prefix = TRY(chunk_shard_prefix(chunk_id));
  CloudPath path = cloud_path_push(chunks_folder_path(layout.key_id()), prefix);
  std::string folder = TRY(resolve_or_create(layout, path));
  std::string name(chunk_id);
  auto stored = put_object_retrying(layout.store(), layout.clock(), folder, name, body);
  if (!stored && is_not_found(stored.error())) {
    folder_cache_invalidate(layout, path);
    folder = TRY(resolve_or_create(layout, path));
    stored = put_object_retrying(layout.store(), layout.clock(), folder, name, body);
  }
  if (!stored) return fail(stored.error());
  return {};
}

ErrorOr<void> store_chunk_object(const CloudLayout& layout, std::string_view chunk_id,
                                 std::span<const std::uint8_t> bytes) {
  return store_chunk_object(layout, chunk_id, filled_from(bytes));
}

ErrorOr<void> prepare_chunk_folders(const CloudLayout& layout, std::span<const std::string> chunk_ids,
                                    std::size_t workers) {
  std::set<std::string> wanted;
  for (const std::string& id : chunk_ids) wanted.insert(TRY(chunk_shard_prefix(id)));
  CloudPath area = chunks_folder_path(layout.key_id());
  std::vector<CloudPath> unknown;
  for (const std::string& prefix : wanted)
    if (CloudPath path = cloud_path_push(area, prefix); !folder_cache_get(layout, path)) unknown.push_back(path);
  if (unknown.empty()) return {};
  // The folders above are made once, before the prefix folders fan out.
  std::string parent = TRY(resolve_or_create(layout, area));
  // The prefixes another thread of the run is making are waited for once
  // this one has settled its own.
  std::vector<CloudPath> missing;
  std::vector<CloudPath> theirs;
  MakingClaims claims(layout);
  for (const CloudPath& path : unknown) {
    if (!known_missing(layout, path) && TRY(resolve_cloud_folder(layout, path, false))) continue;
    MakingClaim claim = claim_making(layout, path, false);
    if (claim.mine) {
      claims.hold(path);
      missing.push_back(path);
    } else if (!claim.settled) {
      theirs.push_back(path);
    }
  }
  TRY(make_prefix_folders(layout, parent, area, missing, workers));
  claims.release();
  for (const CloudPath& path : theirs) TRY(resolve_or_create(layout, path));
  return {};
}

void rank_chunk_copies(std::vector<CloudEntry>& entries, const std::optional<std::uint64_t>& expected) {
  // Later-listed first, then a stable sort by rank.
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(), [&](const CloudEntry& a, const CloudEntry& b) {
    return chunk_rank(a, expected) < chunk_rank(b, expected);
  });
}

ErrorOr<ChunkLocations> group_chunks_by_prefix(const CloudLayout& layout, std::span<const ChunkWant> chunks,
                                               std::size_t workers) {
  using Wanted = std::map<std::string, std::optional<std::uint64_t>>;
  std::map<std::string, Wanted> by_prefix;
  for (const ChunkWant& want : chunks) by_prefix[TRY(chunk_shard_prefix(want.id))][want.id] = want.expected_size;
  ChunkLocations found;
  CloudPath area = chunks_folder_path(layout.key_id());
  // Without a chunks folder no prefix folder needs looking for.
  if (by_prefix.empty() || !TRY(resolve_cloud_folder(layout, area, false))) return found;
  std::set<std::string> uncached;
  for (const auto& [prefix, wanted] : by_prefix)
    if (!folder_cache_get(layout, cloud_path_push(area, prefix))) uncached.insert(prefix);
  // One listing of the chunk area finds every prefix folder at once, where
  // resolving them would look each one up.
  std::optional<std::set<std::string>> present;
  if (uncached.size() > 1) present = TRY(cache_prefix_folders(layout, area, uncached));
  std::vector<std::pair<const std::string*, const Wanted*>> listed;
  for (const auto& [prefix, wanted] : by_prefix)
    if (!present || !uncached.contains(prefix) || present->contains(prefix)) listed.emplace_back(&prefix, &wanted);

  // The prefix folders are listed side by side, each keeping only the wanted
  // entries; they are merged in prefix order, and a failure is that of the
  // first prefix that failed, as if they had been listed one by one.
  std::vector<std::optional<ErrorOr<std::vector<CloudEntry>>>> listings(listed.size());
  auto ran = fan_out(listed.size(), workers, [&](std::size_t index) -> ErrorOr<void> {
    const auto& [prefix, wanted] = listed[index];
    auto entries = list_folder_at_path(layout, cloud_path_push(area, *prefix));
    if (entries)
      std::erase_if(*entries, [&](const CloudEntry& entry) { return entry.is_folder || !wanted->contains(entry.name); });
    bool failed = !entries;
    listings[index] = std::move(entries);
    if (failed) return fail(listings[index]->error());
    return {};
  });
  for (std::size_t index = 0; index < listed.size() && listings[index]; ++index) {
    auto& entries = *listings[index];
    if (!entries) return fail(std::move(entries).error());
    for (CloudEntry& entry : *entries) found[entry.name].push_back(std::move(entry));
    for (const auto& [id, expected] : *listed[index].second) {
      auto copies = found.find(id);
      if (copies != found.end()) rank_chunk_copies(copies->second, expected);
    }
  }
  // Every listing is in, or a listing failed before the one missing, unless
  // the fan-out itself failed (a thread refused).
  if (!ran) return fail(std::move(ran).error());
  return found;
}

ErrorOr<ChunkLocations> group_chunks_by_prefix(const CloudLayout& layout, std::span<const std::string> chunk_ids,
                                               std::size_t workers) {
  std::vector<ChunkWant> wants;
  wants.reserve(chunk_ids.size());
  for (const std::string& id : chunk_ids) wants.push_back(ChunkWant{id, std::nullopt});
  return group_chunks_by_prefix(layout, std::span<const ChunkWant>(wants), workers);
}

ErrorOr<void> ensure_key_folder(const CloudLayout& layout, std::string_view device_id, std::string_view device_name) {
  CloudPath path = key_folder_path(layout.key_id());
  if (TRY(resolve_cloud_folder(layout, path, false))) return {};
  TRY(resolve_or_create(layout, path));
  return write_folder_meta(layout, path,
                           {{"created_at", base::format_rfc3339_ms(layout.clock().wall_ms())},
                            {"created_by", std::string(device_id)},
                            {"created_by_name", std::string(device_name)},
                            {"chunk_bytes", "0"}});
}

ErrorOr<void> add_key_folder_bytes(const CloudLayout& layout, std::int64_t delta) {
  if (delta == 0) return {};
  CloudPath path = key_folder_path(layout.key_id());
  CloudProps meta = TRY(read_meta_at_path(layout, path));
  std::int64_t old_value = 0;
  if (auto stored = meta.find("chunk_bytes"); stored != meta.end())
    old_value = base::parse_signed_decimal(stored->second).value_or(0);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(old_value, delta, &sum)) sum = delta > 0 ? INT64_MAX : 0;
  return write_folder_meta(layout, path, {{"chunk_bytes", std::to_string(std::max<std::int64_t>(sum, 0))}});
}

ErrorOr<std::optional<RevocationRecord>> find_revocation(const CloudLayout& layout, std::string_view device_id) {
  // Usually there is no such folder, and a missing folder is asked for anew
  // on every resolution: one answers for both names.
  auto folder = TRY(resolve_cloud_folder(layout, revoked_folder_path(), false));
  if (!folder) return std::nullopt;
  for (const std::string& name : {key_folder_name(layout.key_id()), device_folder_name(device_id)}) {
    auto files = keep(TRY(layout.store().find_child(*folder, name)), false);
    if (const CloudEntry* record = oldest_entry(files)) return RevocationRecord{name, record->props.value_or(CloudProps{})};
  }
  return std::nullopt;
}

}  // namespace corvane
