#include "cloud_backup/upload_pool.hpp"

#include "base/channel.hpp"
#include "base/errno_text.hpp"
#include "base/run_workers.hpp"
#include "base/unique_fd.hpp"
#include "cloud_backup/upload.hpp"
#include "cloud_store/storage_full.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace corvane::cloud_backup {

namespace {

ErrorOr<Bytes> read_whole_file(const std::filesystem::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_without_code(base::errno_text(errno));
  const int fd = file.get();
  Bytes bytes;
  // Sized once from the file: growing block by block would copy a chunk
  // over and over on its way to the plugin.
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t block[65536];
  for (;;) {
    auto got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), block, block + got);
  }
  return bytes;
}

struct Uploading {};
struct Retrying {};
struct Uploaded {
  std::uint64_t bytes;
};
struct Failed {
  Error error;
};

struct TransferMessage {
  std::string name;
  std::variant<Uploading, Retrying, Uploaded, Failed> kind;
};

bool lock_lost(const UploadContext& context) { return context.hold && !context.hold->holds(); }

// A full run of failures, or the lost lock, sets `stop`, which ends the
// hand-out of jobs.
struct PoolShared {
  const TransferOptions& options;
  const UploadContext& context;
  base::Channel<TransferMessage>& channel;
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> lost{false};
};

// The process-wide cancel flag is not this pool's to set, so a job handed
// out after it was raised is skipped here rather than by the hand-out.
void send_chunk_reporting(PoolShared& shared, const TransferJob& job) {
  if (shared.stop.load(std::memory_order_acquire) || shared.options.cancel_flag.load(std::memory_order_acquire))
    return;
  if (lock_lost(shared.context)) {
    shared.lost.store(true, std::memory_order_release);
    shared.stop.store(true, std::memory_order_release);
    return;
  }
  shared.channel.send({job.name, Uploading{}});
  ErrorOr<std::uint64_t> result = send_chunk_job(shared.context, job, shared.options.backoff,
                                                 [&] { shared.channel.send({job.name, Retrying{}}); });
  if (!result && has_code(result.error(), codes::cloud_lock_lost)) {
    shared.lost.store(true, std::memory_order_release);
    shared.stop.store(true, std::memory_order_release);
  }
  if (!result && shared.failures.fetch_add(1) + 1 >= shared.options.max_failures)
    shared.stop.store(true, std::memory_order_release);
  if (result) shared.channel.send({job.name, Uploaded{*result}});
  else shared.channel.send({job.name, Failed{result.error()}});
}

// An attempt's failure, and whether another attempt could mend it. A local
// file that failed is final whatever the store made of it, and such a
// failure carries no code to tell it by.
struct AttemptFailed {
  Error error;
  bool final;
};
using AttemptResult = std::expected<void, AttemptFailed>;

AttemptResult judged(ErrorOr<void> result) {
  if (result) return {};
  bool final = !is_retryable_error(result.error());
  return std::unexpected(AttemptFailed{std::move(result).error(), final});
}

// The attempt loop of every object: the throttle before each attempt, and
// the back-off list's waits before the attempts an error allows.
ErrorOr<std::uint64_t> with_retries(const UploadContext& context, std::uint64_t length,
                                    const std::function<AttemptResult()>& attempt,
                                    std::span<const std::chrono::milliseconds> backoff,
                                    const std::function<void()>& on_retry) {
  for (std::size_t tried = 0;; ++tried) {
    throttle_take(context.throttle, length);
    // Asked after the throttle's wait and every back-off: either may have
    // spanned a suspended machine's sleep.
    if (lock_lost(context)) return fail(cloud_lock_lost_error);
    AttemptResult stored = attempt();
    if (stored) return length;
    if (tried == backoff.size() || stored.error().final) return fail(std::move(stored.error().error));
    if (on_retry) on_retry();
    context.layout.clock().sleep_for(backoff[tried]);
  }
}

// Exactly `into.size()` bytes from the start of the file: a file that ends
// sooner was cut short since its size was read.
ErrorOr<void> read_exactly(int fd, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text(errno));
    }
    if (got == 0) return fail_without_code("the file ended before its size");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

ErrorOr<std::uint64_t> upload_object_with_retry(const UploadContext& context, const std::string& name,
                                                std::span<const std::uint8_t> bytes,
                                                std::span<const std::chrono::milliseconds> backoff,
                                                const std::function<void()>& on_retry) {
  return with_retries(
      context, bytes.size(),
      [&]() -> AttemptResult {
        if (name != current_object_name) return judged(store_chunk_object(context.layout, name, bytes));
        auto put = put_file_at_path(context.layout, context.slot_folder, name, bytes);
        if (!put) return judged(fail(std::move(put).error()));
        return {};
      },
      backoff, on_retry);
}

ErrorOr<std::uint64_t> send_chunk_job(const UploadContext& context, const TransferJob& job,
                                      std::span<const std::chrono::milliseconds> backoff,
                                      const std::function<void()>& on_retry) {
  const std::string failed_read = "failed to read encrypted chunk: ";
  base::UniqueFd file(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_without_code(failed_read + base::errno_text(errno));
  const int fd = file.get();
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail_without_code(failed_read + base::errno_text(errno));
  // Read straight into the place the store sends from (a plugin's memory),
  // on every attempt, rather than into a buffer that is then copied there.
  std::optional<Error> read_error;
  FilledBody body{static_cast<std::uint64_t>(status.st_size), [&](std::span<std::uint8_t> out) -> ErrorOr<void> {
                    auto read = read_exactly(fd, out);
                    if (!read) read_error = Error::without_code(failed_read + read.error().text());
                    return read;
                  }};
  auto sent = TRY(with_retries(
      context, body.size,
      [&]() -> AttemptResult {
        auto stored = store_chunk_object(context.layout, job.name, body);
        if (!stored && read_error) return std::unexpected(AttemptFailed{*read_error, true});
        return judged(std::move(stored));
      },
      backoff, on_retry));
  // Nothing reads a stored chunk's work file again: should a later listing
  // miss the object, the snapshot is built anew and seals it afresh. Gone at
  // once, its pages need not reach the disk at all.
  ::unlink(job.path.c_str());
  if (context.on_stored) context.on_stored(job.name, sent);
  return sent;
}

ErrorOr<std::vector<UploadedObject>> run_transfer_workers(const std::vector<TransferJob>& jobs,
                                                          std::uint64_t concurrency, const TransferOptions& options,
                                                          const UploadContext& context, TransferTally& tally) {
  base::Channel<TransferMessage> channel;
  PoolShared shared{options, context, channel};
  std::vector<UploadedObject> uploaded;
  std::uint64_t failed = 0;
  std::optional<Error> first_error;
  auto ran = base::run_workers(
      std::span(jobs), std::max<std::uint64_t>(concurrency, 1),
      [&](const TransferJob& job, std::size_t) { send_chunk_reporting(shared, job); }, shared.stop, channel,
      [&](TransferMessage message) {
        const std::string& name = message.name;
        if (std::holds_alternative<Uploading>(message.kind)) {
          report_upload_item(tally, name, "uploading", 0);
        } else if (std::holds_alternative<Retrying>(message.kind)) {
          report_upload_item(tally, name, "retrying", 0);
        } else if (const auto* done = std::get_if<Uploaded>(&message.kind)) {
          report_upload_item(tally, name, "uploaded", done->bytes);
          uploaded.push_back({name, done->bytes});
        } else {
          report_upload_item(tally, name, "failed", 0);
          ++failed;
          if (!first_error) first_error = std::get<Failed>(message.kind).error;
        }
      },
      base::WorkerOptions{.start_failed = "failed to start an upload worker", .threw = "upload worker failed"});

  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  if (shared.lost.load(std::memory_order_acquire)) return fail(cloud_lock_lost_error);
  // A full target refuses every further object alike: that is the news.
  if (failed > 0 && is_cloud_storage_full(*first_error)) return fail(cloud_storage_full_error);
  if (failed > 0)
    return fail(codes::cloud_transfer_failed, fmt::format("{} of {} files could not be transferred ({})", failed, jobs.size(),
                            *first_error));
  if (options.cancel_flag.load(std::memory_order_acquire)) return fail(backup_cancelled_error);
  return uploaded;
}

ErrorOr<UploadedObject> send_manifest(const TransferJob& manifest_job, const TransferOptions& options,
                                      const UploadContext& context, TransferTally& tally) {
  auto bytes = read_whole_file(manifest_job.path);
  if (!bytes) return fail_without_code("failed to read encrypted manifest: " + bytes.error().text());
  report_upload_item(tally, manifest_job.name, "uploading", bytes->size());
  auto sent = TRY(upload_object_with_retry(context, manifest_job.name, *bytes, options.backoff,
                                           [&] { report_upload_item(tally, manifest_job.name, "retrying", 0); }));
  report_upload_item(tally, manifest_job.name, "uploaded", sent);
  return UploadedObject{manifest_job.name, sent};
}

std::uint64_t uploaded_chunk_bytes(const std::vector<UploadedObject>& uploaded) {
  std::uint64_t sum = 0;
  for (const UploadedObject& object : uploaded)
    if (object.name != current_object_name) sum += object.bytes;
  return sum;
}

}  // namespace corvane::cloud_backup
