/*
 * Fetches sealed backup objects from the cloud, trying a name's stored copies in order and
 * accepting the first that opens under the key. There are two ways in. The pool writes listed
 * objects to their job paths and sums up worker reports that arrive over a channel. The chunk
 * source serves a rebuild, answering from the snapshot folder when it holds the object and
 * downloading otherwise. Both share the retry loop and the rule for which copy's error is
 * answered, and the chunk source also remembers its first failed chunk open so that later
 * downloads end early.
 */
#include "cloud_backup/restore_download.hpp"

#include "base/channel.hpp"
#include "base/errno_text.hpp"
#include "base/run_workers.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "cloud_backup/retries.hpp"
#include "core/file_writes.hpp"
#include "encrypted_backup/chunk_verify.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::cloud_backup {
namespace {

// What a worker sends through the channel. `bytes` is filled in only for "downloaded" and `error`
// only for "failed".
struct DownloadReport {
  std::string name;
  std::string status;  // "downloading", "retrying", "downloaded", "failed"
  std::uint64_t bytes = 0;
  std::optional<Error> error;
};

ErrorOr<void> write_object(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto written = write_whole_file(path, bytes);
  if (!written) return fail_without_code("failed to write encrypted chunk: " + written.error().text());
  return {};
}

// Into the first bytes of `buffer`.
ErrorOr<std::span<const std::uint8_t>> download_with_retries(const CloudEntry& entry, const DownloadContext& context,
                                                             const std::function<void()>& on_retry, Bytes& buffer) {
  // The list of waits also sets the number of attempts: with three entries, attempts 0 to 2 may
  // each be followed by a wait, and attempt 3 answers whatever it gets. An error that is not
  // retryable is answered at once.
  for (std::size_t attempt = 0;; ++attempt) {
    auto bytes = context.store.get_file_into(entry.handle, buffer);
    if (bytes || attempt == context.backoff.size() || !is_retryable_error(bytes.error())) return bytes;
    // Told before the sleep, so that the retry shows while the wait lasts.
    if (on_retry) on_retry();
    context.clock.sleep_for(context.backoff[attempt]);
  }
}

// Null both for an unlisted name and for an empty list, so callers may take `front()` of what they
// get.
const std::vector<CloudEntry>* stored_copies(const DownloadContext& context, const std::string& id) {
  auto found = context.locations.find(id);
  if (found == context.locations.end() || found->second.empty()) return nullptr;
  return &found->second;
}

std::unexpected<Error> missing_object(const DownloadContext& context, const std::string& id) {
  return fail(codes::missing_backup_chunk, fmt::format("cloud backup is missing {} {}", context.kind, id));
}

// The failures of an object's copies, tried one by one: the first of them
// is the answer, unless every copy was gone when asked for.
class CopyFailures {
 public:
  void note(const Error& error) {
    if (!first_) first_ = error;
    // One error other than "not found" clears this for good. Example: the first copy is gone and
    // the second fails its check, so the answer is the first copy's "not found" error and not the
    // missing-object text.
    all_gone_ = all_gone_ && has_code(error, codes::not_found);
  }
  std::unexpected<Error> answer(const DownloadContext& context, const std::string& id) const {
    if (all_gone_) return missing_object(context, id);
    // Needs at least one noted error. The callers loop over a list that `stored_copies` has shown
    // to be non-empty, and note every copy they give up on.
    return fail(*first_);
  }

 private:
  std::optional<Error> first_;
  bool all_gone_ = true;
};

// A failed job stops the hand-out; the pool learns of it from the report.
void download_reporting(base::Channel<DownloadReport>& channel, std::atomic<bool>& stop, const DownloadJob& job,
                        const DownloadContext& context) {
  channel.send({job.name, "downloading"});
  auto result = download_verified_object(job, context, [&] { channel.send({job.name, "retrying"}); });
  if (result) {
    channel.send({job.name, "downloaded", *result});
  } else {
    stop.store(true, std::memory_order_release);
    channel.send({job.name, "failed", 0, result.error()});
  }
}

}  // namespace

ErrorOr<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Reads errno when called, so it must run directly after the failing call, before anything else
  // can change errno.
  auto failure = [] { return fail_without_code(base::errno_text(errno)); };
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return failure();
  if (!write_all(fd.get(), bytes)) return failure();
  // Closed explicitly because a write error can surface only at close; the destructor would have
  // no way to answer it.
  if (!base::close_checked(std::move(fd))) return failure();
  return {};
}

ErrorOr<std::uint64_t> download_verified_object(const DownloadJob& job, const DownloadContext& context,
                                                const std::function<void()>& on_retry) {
  const auto* copies = stored_copies(context, job.name);
  if (!copies) return missing_object(context, job.name);
  CopyFailures failures;
  Bytes buffer;
  for (const CloudEntry& copy : *copies) {
    auto bytes = download_with_retries(copy, context, on_retry, buffer);
    if (bytes) {
      // Opening serves only as the check here: the opened content is dropped and the object is
      // written still sealed, as it was received.
      auto opened = encrypted_backup::verify_chunk(*bytes, context.key, job.name);
      if (opened) {
        throttle_take(context.throttle, bytes->size());
        // A failed write ends the job without trying further copies, since another copy would meet
        // the same local disk.
        TRY(write_object(job.path, *bytes));
        return static_cast<std::uint64_t>(bytes->size());
      }
      bytes = fail(std::move(opened).error());
    }
    failures.note(bytes.error());
  }
  return failures.answer(context, job.name);
}

// The clamp keeps the count within the semaphore's maximum of 8 and above zero, where every
// download would wait forever: 0 becomes 1, 20 becomes 8. `concurrency_` must stay declared before
// `downloads_`, which is initialised from it.
CloudChunkSource::CloudChunkSource(const DownloadContext& context, std::filesystem::path folder,
                                   std::size_t concurrency, std::set<std::string> kept, DownloadReporter reporter)
    : context_(context),
      folder_(folder),
      chunks_(folder / "chunks"),
      concurrency_(std::clamp<std::size_t>(concurrency, 1, 8)),
      downloads_(static_cast<std::ptrdiff_t>(concurrency_)),
      kept_(std::move(kept)),
      reporter_(std::move(reporter)) {}

ErrorOr<Bytes> CloudChunkSource::read_manifest() { return folder_.read_manifest(); }

bool CloudChunkSource::stored(const std::string& id) const {
  struct stat status {};
  return ::stat((chunks_ / (id + ".bin")).c_str(), &status) == 0;
}

// Shards and chunk lists are in the folder; a chunk asked for whole is kept
// there once downloaded.
ErrorOr<Bytes> CloudChunkSource::read(const std::string& id) {
  if (stored(id)) return folder_.read(id);
  if (auto stopped = failure()) return fail(std::move(*stopped));
  DownloadJob job{id, chunks_ / (id + ".bin")};
  report(id, "downloading");
  auto size = download_verified_object(job, context_, [&] { report(id, "retrying"); });
  // Reported before the error is passed on, so a failed download also gets its closing report.
  report(id, size ? "downloaded" : "failed", size.value_or(0));
  TRY(size);
  return folder_.read(id);
}

ErrorOr<std::uint64_t> CloudChunkSource::sealed_length(const std::string& id) {
  if (stored(id)) return folder_.sealed_length(id);
  const auto* copies = stored_copies(context_, id);
  if (!copies) return missing_object(context_, id);
  // Only the first copy's listed size is looked at, and it is trusted only within the range a
  // sealed chunk can have.
  const auto& size = copies->front().size;
  if (size && *size >= min_chunk_object_size && *size <= max_chunk_object_size) return *size;
  // A store that lists no sizes, or one no sealed chunk can have: the chunk
  // is fetched now and kept.
  return TRY(read(id)).size();
}

void CloudChunkSource::report(const std::string& id, std::string_view status, std::uint64_t bytes) {
  if (!reporter_) return;
  // The reporter runs with this mutex held, so it must not cause another report from the same
  // source: the lock is not recursive.
  std::lock_guard guard(report_mutex_);
  reporter_(id, status, bytes);
}

std::optional<Error> CloudChunkSource::failure() {
  std::lock_guard guard(failure_mutex_);
  return failure_;
}

ErrorOr<std::span<const std::uint8_t>> CloudChunkSource::open_into_prefix(const std::string& id,
                                                                          const BackupKey& key, Bytes& buffer) {
  if (stored(id)) return SnapshotSource::open_into_prefix(id, key, buffer);
  const auto* copies = stored_copies(context_, id);
  if (!copies) return missing_object(context_, id);
  // A worker waits here for a free download only once it has written what
  // it fetched before.
  downloads_.acquire();
  base::ScopeExit release([this] { downloads_.release(); });
  // Checked after the wait, not before, because another worker may have failed while this one was
  // waiting for its turn.
  if (auto stopped = failure()) return fail(std::move(*stopped));
  auto opened = download_into(id, *copies, buffer);
  if (opened) return opened;
  // Noted before the download's turn is passed on, so that no worker
  // waiting for it starts another.
  std::lock_guard guard(failure_mutex_);
  // The first failure stays. A download already running that fails later answers this one instead
  // of its own. The guard is destroyed before `release`, so the failure is in place when the next
  // worker gets its turn.
  if (!failure_) failure_ = opened.error();
  return fail(*failure_);
}

ErrorOr<std::span<const std::uint8_t>> CloudChunkSource::download_into(const std::string& id,
                                                                       const std::vector<CloudEntry>& copies,
                                                                       Bytes& buffer) {
  report(id, "downloading");
  const std::filesystem::path kept_path = chunks_ / (id + ".bin");
  const bool keep = kept_.contains(id);
  CopyFailures failures;
  for (const CloudEntry& copy : copies) {
    auto sealed = download_with_retries(copy, context_, [&] { report(id, "retrying"); }, buffer);
    if (sealed) {
      // Taken now because opening in place overwrites the sealed bytes that `sealed` points to.
      auto size = sealed->size();
      // Kept as stored, before it is opened where it lies.
      if (keep) {
        if (auto written = write_object(kept_path, *sealed); !written) {
          report(id, "failed");
          return fail(written.error());
        }
      }
      auto opened = encrypted_backup::verify_chunk_in_place(std::span(buffer).first(size), context_.key, id);
      if (opened) {
        throttle_take(context_.throttle, size);
        report(id, "downloaded", size);
        return opened;
      }
      std::error_code ignored;
      // A copy that failed its check must not stay: `stored` goes by the file's existence, so
      // later reads would take it from the folder and never try another copy.
      if (keep) std::filesystem::remove(kept_path, ignored);
      sealed = fail(std::move(opened).error());
    }
    failures.note(sealed.error());
  }
  report(id, "failed");
  return failures.answer(context_, id);
}

ErrorOr<PoolTotals> spawn_restore_workers(std::span<const DownloadJob> jobs, std::size_t concurrency,
                                          const DownloadContext& context, TransferTally* tally) {
  PoolTotals totals;
  if (jobs.empty()) return totals;
  base::Channel<DownloadReport> channel;
  std::atomic<bool> stop{false};
  std::optional<Error> first_error;
  auto ran = base::run_workers(
      jobs, concurrency, [&](const DownloadJob& job, std::size_t) { download_reporting(channel, stop, job, context); },
      stop, channel,
      [&](DownloadReport report) {
        if (report.status == "downloaded") {
          totals.count += 1;
          totals.bytes += report.bytes;
        } else if (report.status == "failed" && !first_error) {
          // The first failure to arrive, which need not belong to the earliest job in the list.
          first_error = report.error;
        }
        if (tally) report_download_item(*tally, report.name, report.status, report.bytes);
      },
      base::WorkerOptions{.start_failed = "failed to start a cloud worker", .threw = "cloud worker failed"});
  // An error of the pool itself, such as a worker that could not start, is answered ahead of any
  // failed job.
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  if (first_error) return fail(std::move(*first_error));
  return totals;
}

}  // namespace corvane::cloud_backup
