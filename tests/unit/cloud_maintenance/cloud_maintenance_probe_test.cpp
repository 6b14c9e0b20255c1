// The backup-target probe on stores that behave differently after a
// folder is deleted.

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <new>

#include "cloud_maintenance/probe.hpp"
#include "cloud_memory_store.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// A store whose folder deletion leaves the children readable (until the
// probe folder itself goes), or whose listings leave one entry out.
class QuirkyStore final : public ForwardingCloudStore {
 public:
  // Calls that are not overridden go to the base class, which forwards them to the same memory
  // store. The store is held by reference and has to outlive this wrapper.
  explicit QuirkyStore(MemoryCloudStore& memory) : ForwardingCloudStore(memory), memory_(memory) {}
  bool keep_children = false;
  bool drop_one_listed = false;

  ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& token,
                                   std::uint32_t size) override {
    auto page = TRY(memory_.list_children(parent, token, size));
    // Only the first page, asked for without a token, loses an entry, so a listing of several
    // pages ends up exactly one short.
    if (drop_one_listed && !page.entries.empty() && !token) page.entries.pop_back();
    return page;
  }
  ErrorOr<CloudEntry> set_props(const std::string& handle, const CloudPropsUpdate& props) override {
    if (!memory_.supports_folder_props()) return fail_without_code("unsupported");
    // The limit is on key and value together: 124 bytes pass and 125 are refused with "400". A
    // property without a value counts with its key alone.
    for (const auto& [key, value] : props)
      if (key.size() + value.value_or("").size() > 124) return fail(codes::cloud_server_error, "400");
    return memory_.set_props(handle, props);
  }
  ErrorOr<void> delete_entry(const std::string& handle) override {
    auto object = memory_.object(handle);
    // Reports success but leaves the folder named "data" as it is, so its children can still be
    // read. Other entries, the probe folder among them, are really deleted.
    if (keep_children && object && object->name == "data") return {};
    return memory_.delete_entry(handle);
  }

 private:
  MemoryCloudStore& memory_;
};

class MaintenanceProbe : public ::testing::Test {
 protected:
  // Collects the progress events in stages. A failed probe is recorded as a test failure, and an
  // empty report is returned so that the caller's checks can go on.
  ProbeReport probe(CloudStore& target, std::uint64_t children) {
    auto report = probe_cloud_target(
        target, children, [this](const ProbeProgress& p) { stages.push_back(p); }, clock);
    EXPECT_TRUE(report) << report.error();
    return report.value_or(ProbeReport{});
  }
  std::vector<ProbeProgress> of_stage(std::string_view stage) const {
    std::vector<ProbeProgress> out;
    for (const ProbeProgress& p : stages)
      if (p.stage == stage) out.push_back(p);
    return out;
  }
  // Has to stay above the wrapper: members are built in the order they are declared, and the
  // wrapper takes a reference to this one.
  MemoryCloudStore memory;
  QuirkyStore store{memory};
  FakeCloudClock clock;
  std::vector<ProbeProgress> stages;
};

TEST_F(MaintenanceProbe, AStoreThatHidesDeletedObjectsAtOnceIsCheckedOnce) {
  // A probe folder left by an earlier run; the probe has to clear it away as well as its own.
  std::string leftover = memory.add("root", "crv2-probe", true);
  ProbeReport report = probe(store, 10);
  EXPECT_FALSE(memory.object(leftover));
  EXPECT_TRUE(memory.children_of("root").empty());
  EXPECT_EQ(report.listed, 10u);
  EXPECT_EQ(report.list_pages, 1u);
  EXPECT_EQ(report.delete_removes_children, true);
  // The first check, right after the deletion, finds nothing readable, so no later check follows
  // and the clock is never asked to sleep.
  ASSERT_EQ(report.readable_after_delete.size(), 1u);
  EXPECT_EQ(report.readable_after_delete[0].second, 0u);
  EXPECT_EQ(report.leftover_children_deleted, 0u);
  EXPECT_EQ(report.props_124_accepted, true);
  EXPECT_EQ(report.props_125_rejected, true);
  EXPECT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(of_stage("after-delete-check").size(), 10u);
  EXPECT_TRUE(clock.sleeps().empty());
  auto json = to_json_value(report);
  // Each check becomes a pair in the JSON: milliseconds since the deletion, then the number of
  // children still readable.
  EXPECT_EQ(json["readable_after_delete"], nlohmann::json::parse("[[0, 0]]"));
}

TEST_F(MaintenanceProbe, ChildrenThatStayReadableAreCheckedFourTimesAndDeletedOneByOne) {
  store.keep_children = true;
  ProbeReport report = probe(store, 11);
  // Of eleven children only the first, the middle and the last are looked at, which is why the
  // last check below counts 3 and not 11.
  EXPECT_EQ(probe_sample(11), (std::vector<std::uint64_t>{0, 5, 10}));
  ASSERT_EQ(report.readable_after_delete.size(), 4u);
  // Checks follow at 0, 5, 30 and 90 seconds: the waits of 5, 25 and 60 seconds add up to the
  // 90,000 ms of the last entry.
  EXPECT_EQ(report.readable_after_delete[3].first, 90'000u);
  EXPECT_EQ(report.readable_after_delete[3].second, 3u);
  EXPECT_EQ(report.delete_removes_children, false);
  // The clean-up covers all the children, not just the three sampled ones.
  EXPECT_EQ(report.leftover_children_deleted, 11u);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5), std::chrono::seconds(25),
                                                                   std::chrono::seconds(60)}));
  EXPECT_TRUE(memory.children_of("root").empty());
}

TEST_F(MaintenanceProbe, NotesForMissingFolderPropsAndAShortListingComeInOrder) {
  MemoryCloudStore plain(false);
  QuirkyStore target(plain);
  target.drop_one_listed = true;
  ProbeReport report = probe(target, 250);
  // No value means the limit was not tried, which is not the same as a store that refused the
  // properties.
  EXPECT_EQ(report.props_124_accepted, std::nullopt);
  EXPECT_EQ(report.props_125_rejected, std::nullopt);
  ASSERT_EQ(report.notes.size(), 3u);
  EXPECT_EQ(report.notes[0], "一覧の件数が作った数と合わない（作成 250 件、一覧 249 件）");
  EXPECT_EQ(report.notes[1], "このストレージはフォルダの管理情報を付けられないので、大きさの上限は確かめていない。");
  EXPECT_EQ(report.notes[2], "ゴミ箱に入れられないことは、ABIにゴミ箱の操作が無いため、この試験では確かめていない。");
  auto creates = of_stage("create");
  // Progress comes at each full hundred, so 250 children give events at 100 and 200 and none at
  // the end.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0], (ProbeProgress{"create", 100, 250}));
  EXPECT_EQ(creates[1], (ProbeProgress{"create", 200, 250}));
}

// A store whose third upload throws, as an allocation that fails would.
class ThrowingUploads final : public ForwardingCloudStore {
 public:
  using ForwardingCloudStore::ForwardingCloudStore;
  ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                               const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override {
    // The counter is atomic because uploads can come from several writers at once; just one of
    // them draws the number 3 and throws.
    if (++calls_ == 3) throw std::bad_alloc();
    return ForwardingCloudStore::put_file(parent, name, props, bytes);
  }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(MaintenanceProbe, AThrowInsideAWriterIsTheProbesFailure) {
  ThrowingUploads throwing(memory);
  auto report = probe_cloud_target(throwing, 30, nullptr, clock);
  ASSERT_FALSE(report.has_value());
  // The exception is caught in the writer and handed back as an error with its what() text. Left
  // to escape from a thread, it would end the process.
  EXPECT_EQ(report.error(), "worker failed: std::bad_alloc");
  EXPECT_TRUE(memory.children_of("root").empty());
}

TEST_F(MaintenanceProbe, AFailedWriteStillRemovesTheProbeFolder) {
  memory.fail_call("put_file", 3, "notAuthorized::signed out");
  auto report = probe_cloud_target(store, 30, nullptr, clock);
  // The caller gets the upload's own error, not one from the clean-up that runs after it.
  EXPECT_EQ(error_of(report), "notAuthorized::signed out");
  EXPECT_TRUE(memory.children_of("root").empty());
}

}  // namespace
