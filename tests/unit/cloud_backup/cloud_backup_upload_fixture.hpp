#pragma once
// A real project (opened through the built engine) backed up into an
// in-memory store behind a fault-injecting wrapper, with a hand-driven
// clock, temporary folders in the test's own folder, and the checks every
// fault scenario ends with: the slot's "current" decodes, everything it
// references is stored and verifies, and it restores to one of the states
// the project had.

#include "backup_key/backup_crypto.hpp"
#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_backup/preparation.hpp"
#include "cloud_backup/stamps.hpp"
#include "cloud_backup/upload.hpp"
#include "cloud_backup/upload_target.hpp"
#include "cloud_backup/work_cleanup.hpp"
#include "cloud_memory_store.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/backup_key_file.hpp"
#include "core/device_identity.hpp"
#include "core/keychain.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_folder.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "plugin/host.hpp"
#include "shell/close_exit.hpp"
#include "zarn_engine_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace corvane::testkit {

// Forwards to the memory store; `fault` may refuse an upload by its name
// (after storing `kept` bytes of it, when asked), or a listing by the
// folder's handle, before it reaches the store. `before` sees every upload,
// folder made, name looked up and folder listed (by handle).
class FaultingStore final : public ForwardingCloudStore {
 public:
  using ForwardingCloudStore::ForwardingCloudStore;

  struct Fault {
    std::string error;
    std::optional<std::size_t> kept;
  };
  // (operation, object name) -> a fault, or none to let the call through.
  std::function<std::optional<Fault>(std::string_view operation, const std::string& name)> fault;
  std::function<void(std::string_view operation, const std::string& name)> before;
  // A hostile target: of a new object of that name and size it keeps only
  // this many bytes, and answers success for the cut copy.
  std::function<std::optional<std::size_t>(const std::string& name, std::size_t size)> keeps_only;

  ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                               const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override {
    TRY(check("put_file", parent, name, filled_from(bytes)));
    return ForwardingCloudStore::put_file(parent, name, props, bytes);
  }
  ErrorOr<CloudEntry> put_file_no_replace(const std::string& parent, const std::string& name,
                                          std::span<const std::uint8_t> bytes) override {
    TRY(check("put_file_no_replace", parent, name, filled_from(bytes)));
    return ForwardingCloudStore::put_file_no_replace(parent, name, bytes);
  }
  ErrorOr<CloudEntry> put_filled_no_replace(const std::string& parent, const std::string& name,
                                            const FilledBody& body) override {
    TRY(check("put_file_no_replace", parent, name, body));
    if (auto kept = keeps_only ? keeps_only(name, body.size) : std::nullopt) {
      Bytes bytes(body.size);
      TRY(body.fill(bytes));
      return ForwardingCloudStore::put_file_no_replace(parent, name, std::span(bytes).first(std::min(*kept, bytes.size())));
    }
    return ForwardingCloudStore::put_filled_no_replace(parent, name, body);
  }
  ErrorOr<CloudEntry> create_folder(const std::string& parent, const std::string& name,
                                    const CloudProps& props) override {
    if (before) before("create_folder", name);
    return ForwardingCloudStore::create_folder(parent, name, props);
  }
  ErrorOr<std::vector<CloudEntry>> find_child(const std::string& parent, const std::string& name) override {
    if (before) before("find_child", name);
    return ForwardingCloudStore::find_child(parent, name);
  }
  ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& token,
                                   std::uint32_t page_size) override {
    if (before) before("list_children", parent);
    if (fault)
      if (auto refused = fault("list_children", parent)) return fail(Error::from_text(refused->error));
    return ForwardingCloudStore::list_children(parent, token, page_size);
  }
  ErrorOr<void> delete_entry(const std::string& handle) override {
    if (fault)
      if (auto refused = fault("delete", handle)) return fail(Error::from_text(refused->error));
    return ForwardingCloudStore::delete_entry(handle);
  }

 private:
  ErrorOr<void> check(std::string_view operation, const std::string& parent, const std::string& name,
                      const FilledBody& body) {
    if (before) before(operation, name);
    if (!fault) return {};
    auto refused = fault(operation, name);
    if (!refused) return {};
    if (refused->kept) {
      Bytes bytes(body.size);
      TRY(body.fill(bytes));
      (void)ForwardingCloudStore::put_file_no_replace(parent, name,
                                                      std::span(bytes).first(std::min(*refused->kept, bytes.size())));
    }
    return fail(Error::from_text(refused->error));
  }
};

inline bool is_chunk_name(std::string_view name) { return name.size() == 64; }

class CloudBackupUploadTest : public EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    temp_ = dir_ / "tmp";
    std::filesystem::create_directories(temp_);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", temp_.c_str(), 1);
    key_file_.backup_id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(fill_random(key_));
    device_.device_id = "fedcba9876543210fedcba9876543210";
    device_.name = "Test Mac";
    cloud_backup_cancel_requested().store(false);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    cloud_backup_cancel_requested().store(false);
    EngineProjectTest::TearDown();
  }

  // A small project: two small files (packed), one of two 4 MiB chunks.
  void make_project() {
    write("notes.txt", "first notes");
    write("sub/picture.bin", std::string(1000, 'p'));
    std::string large(5 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) % 251);
    write("large.bin", large);
    age_files();
    open_project();
  }

  // Files older than the stamps' 3 s, so that unchanged ones are trusted.
  void age_files() {
    auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(project_))
      if (entry.is_regular_file()) std::filesystem::last_write_time(entry.path(), past);
  }

  ErrorOr<cloud_backup::CloudBackupWork> prepare(std::optional<std::uint32_t> slot = std::nullopt,
                                                 std::function<void()> on_waiting = {}) {
    cloud_backup::PrepareRequest request{*client_, *target_,    "memory", device_.device_id, dir_ / "data", project_,
                                         key_file_, key_,       slot,     std::move(on_waiting), {}};
    return cloud_backup::prepare_cloud_backup(request);
  }

  // The scheduled form under the real lock protocol; the manual form when a
  // publisher is given.
  ErrorOr<cloud_backup::CloudBackupSummary> upload(cloud_backup::CloudBackupWork& work, std::uint32_t generations = 3,
                                                   const cloud_backup::UploadPublisher* publisher = nullptr,
                                                   std::uint64_t concurrency = 2) {
    std::optional<cloud_backup::CloudBackupSummary> summary;
    CloudBackupBusyScope busy;
    cloud_backup::TargetLookahead lookahead(key_, concurrency);
    auto ran = acquire_cloud_lock_and_run_2(
        *target_, key_file_.backup_id, device_,
        [&](const CloudLayout& layout, const CloudLockHold& hold) -> ErrorOr<void> {
          cloud_backup::UploadRequest request{layout, hold, device_, work, key_, generations, concurrency, 0,
                                              [&](const encrypted_backup::ChunkIdSet& missing) {
                                                ++replans_;
                                                return cloud_backup::rebuild_cloud_snapshot(work, *client_, key_,
                                                                                            missing);
                                              },
                                              broken_copies_,
                                              &lookahead};
          summary = TRY(publisher ? cloud_backup::upload_cloud_backup_locked(request, *publisher)
                                  : cloud_backup::upload_cloud_backup_locked_scheduled(request));
          return {};
        },
        *lock_clock_, work.folders, [&](const CloudLayout& layout) {
          lookahead.read(layout, work);
          if (after_read_ahead) after_read_ahead();
        });
    if (!ran) return fail(ran.error());
    return *summary;
  }

  // Prepared and uploaded; the stamps saved on success, as the callers do.
  ErrorOr<cloud_backup::CloudBackupSummary> backup(std::uint32_t generations = 3) {
    auto work = TRY(prepare());
    auto summary = TRY(upload(work, generations));
    cloud_backup::save_backup_stamps(work.stamp_file, work.snapshot.manifest_fingerprint, work.snapshot.stamps);
    return summary;
  }

  // The memory store's entries of one cloud folder, by path.
  std::vector<MemoryObject> folder_entries(const CloudPath& path) {
    std::string handle = "root";
    std::vector<std::string> segments{"crv2"};
    segments.insert(segments.end(), path.begin(), path.end());
    for (const std::string& segment : segments) {
      std::optional<std::string> next;
      for (const MemoryObject& child : memory_.children_of(handle))
        if (child.is_folder && child.name == segment && !next) next = child.handle;
      if (!next) return {};
      handle = *next;
    }
    return memory_.children_of(handle);
  }

  CloudPath slot_folder(std::uint32_t slot = 0) {
    auto id = project_repository_id(*client_, project_);
    EXPECT_TRUE(id);
    return project_folder_path(key_file_.backup_id, device_.device_id, id ? id->id : "", slot);
  }

  // What the target holds, read past the faults.
  CloudLayout inspect_layout() { return new_cloud_layout(*inspect_, key_file_.backup_id, clock_); }

  std::vector<CloudEntry> listed(const CloudPath& path) {
    CloudLayout layout = inspect_layout();
    auto entries = list_folder_at_path(layout, path);
    EXPECT_TRUE(entries) << entries.error();
    return entries.value_or(std::vector<CloudEntry>{});
  }

  std::optional<Bytes> slot_bytes(const std::string& name, std::uint32_t slot = 0) {
    CloudLayout layout = inspect_layout();
    auto entry = find_oldest_child(layout, slot_folder(slot), name);
    if (!entry || !*entry) return std::nullopt;
    auto bytes = inspect_->get_file((*entry)->handle);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  std::vector<std::string> generation_names(std::uint32_t slot = 0) {
    std::vector<std::string> names;
    for (const CloudEntry& entry : listed(slot_folder(slot)))
      if (entry.name.starts_with("g-")) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every stored copy of a chunk, by ID.
  std::map<std::string, std::vector<MemoryObject>> stored_chunks() {
    std::map<std::string, std::vector<MemoryObject>> chunks;
    for (const MemoryObject& prefix : folder_entries(chunks_folder_path(key_file_.backup_id)))
      for (const MemoryObject& entry : memory_.children_of(prefix.handle)) chunks[entry.name].push_back(entry);
    return chunks;
  }

  // A verified copy of every object the manifest bytes reference, into a
  // snapshot folder; the first problem is the answer.
  ErrorOr<std::filesystem::path> fetch_backup(const Bytes& manifest, const std::string& into) {
    CloudLayout layout = inspect_layout();
    encrypted_backup::ChunkSource source = [&](const std::string& id) -> ErrorOr<Bytes> {
      auto found = TRY(group_chunks_by_prefix(layout, std::span<const std::string>(&id, 1)));
      auto copies = found.find(id);
      if (copies == found.end()) return fail_without_code("missing " + id);
      for (const CloudEntry& copy : copies->second) {
        auto bytes = TRY(inspect_->get_file(copy.handle));
        if (encrypted_backup::verify_chunk(bytes, key_, id)) return bytes;
      }
      return fail_without_code("no copy of " + id + " verifies");
    };
    auto decoded = TRY(encrypted_backup::decode_backup_manifest(manifest, key_file_.backup_id, key_));
    auto ids = TRY(encrypted_backup::collect_manifest_references(decoded, source, key_));
    std::filesystem::path folder = dir_ / into;
    std::filesystem::create_directories(folder / "chunks");
    std::ofstream(folder / "manifest.enc", std::ios::binary)
        .write(reinterpret_cast<const char*>(manifest.data()), std::streamsize(manifest.size()));
    for (const std::string& id : ids) {
      Bytes bytes = TRY(source(id));
      std::ofstream(folder / "chunks" / (id + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return folder;
  }

  // The files of a folder, .zarn and .corvane left out.
  static std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      auto relative = it->path().lexically_relative(root).string();
      if (relative.starts_with(".zarn") || relative.starts_with(".corvane")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      files[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  std::map<std::string, std::string> project_tree() { return tree(project_); }

  // The slot's "current" decodes, every object it references is stored and
  // verifies, and its restore equals the expected files.
  void expect_slot_restores_to(const std::map<std::string, std::string>& expected, std::uint32_t slot = 0) {
    auto current = slot_bytes("current", slot);
    ASSERT_TRUE(current) << "no current object";
    auto folder = fetch_backup(*current, "fetched-" + std::to_string(++fetches_));
    ASSERT_TRUE(folder) << folder.error();
    auto destination = dir_ / ("restored-" + std::to_string(fetches_));
    std::filesystem::create_directories(destination);
    encrypted_backup::DirectorySource source(*folder);
    auto restored = encrypted_backup::restore_encrypted_backup(source, destination, key_file_.backup_id, key_);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(tree(destination), expected);
  }

  // What a run that ended leaves behind: no work folder, no lock object.
  // A completed run removes its work folders on a thread of its own after
  // answering; this waits for every such thread to end.
  void wait_for_work_cleanup() {
    auto cleaning = [&] {
      auto names = app_->threads().running();
      return std::ranges::find(names, std::string(cloud_backup::work_cleanup_thread_name)) != names.end();
    };
    while (cleaning()) std::this_thread::yield();
  }

  std::size_t work_folders_left() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp_))
      count += entry.path().filename().string().starts_with("corvane-cloud-");
    return count;
  }

  void expect_nothing_left() {
    wait_for_work_cleanup();
    EXPECT_EQ(work_folders_left(), 0u);
    EXPECT_TRUE(listed(locks_folder_path(key_file_.backup_id)).empty());
  }

  MemoryCloudStore memory_;
  FaultingStore store_{memory_};
  CloudStore* target_ = &store_;    // what the runs upload to
  CloudStore* inspect_ = &memory_;  // what the checks read
  FakeCloudClock clock_;
  CloudClock* lock_clock_ = &clock_;  // the backing-up device's, for its lock
  BackupKeyFile key_file_;
  BackupKey key_{};
  DeviceIdentity device_;
  std::filesystem::path temp_;
  std::optional<std::string> old_tmpdir_;
  int fetches_ = 0;
  int replans_ = 0;
  std::set<std::string> broken_copies_;  // as verification recorded them
  // Runs once the target check's reading beside the settle wait has ended.
  std::function<void()> after_read_ahead;
};

// The commands' road: a managed backup key in a keychain of its own, the
// plugin host, the hub and the memory store standing in for the target.
class CloudBackupRunTest : public CloudBackupUploadTest {
 protected:
  void SetUp() override {
    CloudBackupUploadTest::SetUp();
    if (IsSkipped()) return;
    app_->manage(std::static_pointer_cast<Keychain>(keychain_));
    app_->manage(plugins_);
    app_->manage(hub_);
    auto id = create_managed_backup_key(*keychain_, dir_ / "data", settings_->path(), "pw", false);
    ASSERT_TRUE(id) << id.error();
    auto unlocked = read_backup_key_file(*keychain_, dir_ / "data", "pw");
    ASSERT_TRUE(unlocked) << unlocked.error();
    key_file_ = unlocked->file;
    key_ = unlocked->key;
    auto device = current_device_identity(*app_);
    ASSERT_TRUE(device) << device.error();
    device_ = *device;
    make_project();
  }

  cloud_backup::CloudTargetResolver memory_target() {
    return [this](std::string_view) -> ErrorOr<std::shared_ptr<CloudStore>> {
      return std::shared_ptr<CloudStore>(&store_, [](CloudStore*) {});
    };
  }

  std::vector<HistoryEntry> history() { return load_backup_history(backup_history_path(dir_ / "data")).entries; }

  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> payloads;
    for (const auto& [event, payload] : events_->all())
      if (event == name) payloads.push_back(payload);
    return payloads;
  }

  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<plugin::PluginHost> plugins_ = std::make_shared<plugin::PluginHost>(dir_ / "plugins");
  std::shared_ptr<cloud_backup::CloudBackupHub> hub_ = std::make_shared<cloud_backup::CloudBackupHub>();
};

}  // namespace corvane::testkit
