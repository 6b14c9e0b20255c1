/*
 * Measures a cloud store by filling a folder with one-byte objects, listing it page by page,
 * deleting it and reading objects by handle until none of the sample answers. probe_cloud_target
 * clears old probe folders, makes a new one and hands it to probe_inside, which fills the report
 * carried in ProbeRun. The handles kept from the uploads tie the steps together: once the folder
 * is deleted, they are what the reads and the final cleanup go by. The order is fixed, since
 * listing and property checks need the folder that the deletion step removes.
 */
#include "cloud_maintenance/probe.hpp"

#include "base/channel.hpp"
#include "base/run_workers.hpp"
#include "plugin/net_host.hpp"

#include <atomic>
#include <chrono>
#include <variant>

namespace corvane::cloud_maintenance {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_probe_writers = 8;
constexpr std::uint32_t probe_page_size = 1000;
// Counted from the deletion, not from the previous round, so the last round is due 90 s after it.
constexpr std::array<std::chrono::seconds, 4> check_delays = {0s, 5s, 30s, 90s};

const Bytes probe_content = {'x'};

// A replacing upload whose lost reply is looked for by name before it is
// tried again, 4 s and then 8 s later.
ErrorOr<CloudEntry> create_folder_retrying(CloudStore& store, CloudClock& clock, const std::string& parent,
                                           const std::string& name, std::span<const std::uint8_t> content) {
  static constexpr std::chrono::seconds waits[] = {4s, 8s};
  for (std::size_t attempt = 0;; ++attempt) {
    auto stored = store.put_file(parent, name, std::nullopt, content);
    // Only a transport failure leaves it open whether the upload arrived; success and every other
    // error are final.
    if (stored || !net::is_transport_failure(stored.error())) return stored;
    // A failed lookup counts as nothing found and leads to the next attempt. Folders of the same
    // name are passed over, since the caller needs a file's handle.
    if (auto found = store.find_child(parent, name))
      for (const CloudEntry& entry : *found)
        if (!entry.is_folder) return entry;
    // Checked after the lookup, so even the third and last upload is looked for before its error
    // is returned: attempts 0 and 1 wait 4 s and 8 s, attempt 2 gives up.
    if (attempt == std::size(waits)) return stored;
    clock.sleep_for(waits[attempt]);
  }
}

// Clamped at zero before the cast, because a negative count would turn into a huge unsigned
// number.
std::uint64_t elapsed_ms(CloudClock& clock, std::chrono::steady_clock::time_point since) {
  auto passed = clock.monotonic() - since;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(passed).count(), 0));
}

// Each writer fills its object's own slot and tells the probe's thread,
// which counts and reports; a failure stops the hand-out.
ErrorOr<std::vector<std::string>> write_test_objects(CloudStore& store, CloudClock& clock, const std::string& data,
                                                     std::uint64_t children, const ProbeSink& sink) {
  // Sized up front so that writers fill separate elements without a lock and no element moves;
  // slot i holds the handle of probe_object_name(i).
  std::vector<std::string> handles(children);
  std::atomic<bool> stop{false};
  base::Channel<ErrorOr<void>> channel;
  std::optional<Error> first_error;
  std::uint64_t written = 0;
  auto ran = base::run_workers(
      std::span(handles), max_probe_writers,
      [&](std::string& handle, std::size_t index) {
        auto stored = create_folder_retrying(store, clock, data, probe_object_name(index), probe_content);
        if (!stored) {
          stop.store(true);
          channel.send(std::unexpected(stored.error()));
          return;
        }
        handle = stored->handle;
        channel.send({});
      },
      stop, channel,
      [&](ErrorOr<void> result) {
        if (!result) {
          // Writers already busy when the stop flag is set may still report failures; the first
          // one received is kept.
          if (!first_error) first_error = result.error();
          return;
        }
        // With 250 children this reports at 100 and 200; the end of the stage gets no record of
        // its own.
        if (++written % 100 == 0 && sink) sink({"create", written, children});
      });
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  if (first_error) return fail(*first_error);
  return handles;
}

// Holds references to the arguments of probe_cloud_target, so it must not outlive that call; the
// report is its own.
struct ProbeRun {
  CloudStore& store;
  CloudClock& clock;
  std::uint64_t children;
  const ProbeSink& sink;
  ProbeReport report;
};

void emit(const ProbeSink& sink, std::string stage, std::uint64_t done, std::uint64_t total) {
  if (sink) sink({std::move(stage), done, total});
}

// Steps from "data" to the leftovers; the caller deletes the probe folder.
ErrorOr<void> probe_inside(ProbeRun& run, const std::string& probe_folder) {
  CloudStore& store = run.store;
  ProbeReport& report = run.report;
  std::string data = TRY(store.create_folder(probe_folder, "data", {})).handle;

  auto started = run.clock.monotonic();
  auto handles = TRY(write_test_objects(store, run.clock, data, run.children, run.sink));
  report.create_ms = elapsed_ms(run.clock, started);

  started = run.clock.monotonic();
  // No token asks for the first page, so even an empty folder costs one listing call. The loop
  // ends at the first page that brings no further token.
  std::optional<std::string> token;
  do {
    CloudPage page = TRY(store.list_children(data, token, probe_page_size));
    ++report.list_pages;
    report.listed += page.entries.size();
    emit(run.sink, "list", report.listed, run.children);
    token = std::move(page.next_page_token);
  } while (token);
  report.list_ms = elapsed_ms(run.clock, started);
  // A differing count is a finding about the store, not a failure, so it goes into the notes and
  // the probe goes on.
  if (report.listed != run.children)
    report.notes.push_back(
        fmt::format("一覧の件数が作った数と合わない（作成 {} 件、一覧 {} 件）", run.children, report.listed));

  if (store.supports_folder_props()) {
    // The one-letter key counts too: 1 + 123 makes 124 characters here, and 1 + 124 makes 125 on
    // the next line.
    report.props_124_accepted = store.set_props(data, {{"k", std::string(123, 'v')}}).has_value();
    report.props_125_rejected = !store.set_props(data, {{"k", std::string(124, 'v')}}).has_value();
  } else {
    report.notes.push_back("このストレージはフォルダの管理情報を付けられないので、大きさの上限は確かめていない。");
  }

  TRY(store.delete_entry(data));
  // Taken after the deletion has answered, so the time the call itself took is not part of the
  // delays.
  auto deleted_at = run.clock.monotonic();
  std::vector<std::uint64_t> sample = probe_sample(run.children);
  std::uint64_t readable = 0;
  for (std::chrono::seconds delay : check_delays) {
    auto passed = std::chrono::duration_cast<std::chrono::seconds>(run.clock.monotonic() - deleted_at);
    // Whole seconds are cut off, so a round never starts early: if the first reads end after 2.4
    // s, passed is 2 and the sleep is 3 s, giving about 5.4 s. A round that overran the next delay
    // is followed at once by the next.
    if (delay - passed > 0s) run.clock.sleep_for(delay - passed);
    // Counted anew each round, so the verdict after the loop rests on the last round alone.
    readable = 0;
    for (std::size_t position = 0; position < sample.size(); ++position) {
      emit(run.sink, "after-delete-check", position, sample.size());
      if (store.get_file(handles[sample[position]])) ++readable;
    }
    // The time is taken after the round's reads, so it includes how long they took.
    report.readable_after_delete.emplace_back(elapsed_ms(run.clock, deleted_at), readable);
    emit(run.sink, "after-delete", readable, sample.size());
    if (readable == 0) break;
  }
  report.delete_removes_children = readable == 0;
  if (readable == 0) return {};
  // Goes through every handle, not just the sample. Reading first skips objects that are already
  // gone, so only those still answering are deleted and counted.
  for (const std::string& handle : handles) {
    if (!store.get_file(handle)) continue;
    TRY(store.delete_entry(handle));
    ++report.leftover_children_deleted;
  }
  return {};
}

// Null stands for a check that was not made, as with the property limits on a store without folder
// properties.
nlohmann::json optional_bool(const std::optional<bool>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json_value(const ProbeReport& report) {
  nlohmann::json readable = nlohmann::json::array();
  // Each pair becomes a two-element array, so a round ending at 5400 ms with nothing readable is
  // [5400, 0].
  for (const auto& [ms, count] : report.readable_after_delete) readable.push_back({ms, count});
  return {{"children", report.children},
          {"create_ms", report.create_ms},
          {"list_ms", report.list_ms},
          {"list_pages", report.list_pages},
          {"listed", report.listed},
          {"delete_removes_children", optional_bool(report.delete_removes_children)},
          {"readable_after_delete", std::move(readable)},
          {"leftover_children_deleted", report.leftover_children_deleted},
          {"props_124_accepted", optional_bool(report.props_124_accepted)},
          {"props_125_rejected", optional_bool(report.props_125_rejected)},
          {"notes", report.notes}};
}

void emit_probe_progress(const App& app, const ProbeProgress& progress) {
  app.emit(probe_progress_event, {{"stage", progress.stage}, {"done", progress.done}, {"total", progress.total}});
}

// Fixed width makes text order equal index order; index 255 gives 62 zeros and "ff".
std::string probe_object_name(std::uint64_t index) { return fmt::format("{:064x}", index); }

// For 10 children this gives 0 to 9, for 11 it gives 0, 5 and 10. The indices are distinct and
// below children, so they can index the handles directly.
std::vector<std::uint64_t> probe_sample(std::uint64_t children) {
  if (children < 11) {
    std::vector<std::uint64_t> all(children);
    for (std::uint64_t i = 0; i < children; ++i) all[i] = i;
    return all;
  }
  return {0, children / 2, children - 1};
}

ErrorOr<ProbeReport> probe_cloud_target(CloudStore& store, std::uint64_t children, const ProbeSink& sink,
                                        CloudClock& clock) {
  std::string root = TRY(store.root());
  // Folders left by an earlier run go first, and there may be several of the same name. Failing to
  // remove one ends the probe before anything is created.
  for (const CloudEntry& leftover : TRY(store.find_child(root, std::string(probe_folder_name))))
    TRY(store.delete_entry(leftover.handle));
  std::string probe_folder = TRY(store.create_folder(root, std::string(probe_folder_name), {})).handle;

  ProbeRun run{store, clock, children, sink, ProbeReport{.children = children}};
  // Kept without TRY so that a failed step still reaches the deletion of the probe folder.
  auto probed = probe_inside(run, probe_folder);
  auto removed = store.delete_entry(probe_folder);
  // The probe's own error goes before a cleanup error, as it came first.
  if (!probed) return fail(probed.error());
  if (!removed) return fail(removed.error());
  run.report.notes.push_back("ゴミ箱に入れられないことは、ABIにゴミ箱の操作が無いため、この試験では確かめていない。");
  return run.report;
}

}  // namespace corvane::cloud_maintenance
