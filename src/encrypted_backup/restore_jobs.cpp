#include "encrypted_backup/restore_jobs.hpp"

#include "base/errno_text.hpp"
#include "base/run_workers.hpp"
#include "core/file_writes.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/shard_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <unordered_map>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

Error incorrect_length(const std::string& path) {
  return Error(codes::invalid_backup_manifest, "incorrect file length for " + path);
}

// Several workers may create folders of the same branch at once: a folder
// that exists by the time the call returns is what counts.
ErrorOr<base::UniqueFd> create_restored_file(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec && !fs::is_directory(target.parent_path())) return fail_without_code(ec.message());
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail_without_code("failed to create restored file: " + base::errno_text());
  return fd;
}

ErrorOr<base::UniqueFd> reopen_restored_file(const fs::path& target) {
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_without_code("failed to restore file: " + base::errno_text());
  return fd;
}

// In the pieces of write_vectors: a chunk's megabytes in one write stall on
// compacting memory for the large page-cache blocks they ask for.
ErrorOr<void> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    iovec whole{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    auto wrote = write_vectors(fd, std::span(&whole, 1), static_cast<off_t>(offset));
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote == 0) errno = EIO;
      return fail_without_code("failed to restore file: " + base::errno_text());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

// The disk starts on a finished file at once, so that the one flush at the
// end of the restore has little left to wait for. Only a hint: a failure
// shows at that flush.
ErrorOr<void> close_restored(base::UniqueFd fd) {
#if defined(__linux__)
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (!base::close_checked(std::move(fd))) return fail_without_code("failed to restore file: " + base::errno_text());
  return {};
}

ErrorOr<void> write_new_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto fd = TRY(create_restored_file(target));
  TRY(write_at(fd.get(), bytes, 0));
  return close_restored(std::move(fd));
}

// The lengths of a file's chunks follow from their sealed lengths, which the
// sources know without reading, so each chunk's place in the file is known
// before any is fetched.
class Planner {
 public:
  Planner(SnapshotSource& source, const BackupKey& key, const std::string& backup_id)
      : source_(source), key_(key), backup_id_(backup_id) {}

  std::vector<RestoreJob> plan(const std::vector<FileRecord>& records) {
    if (auto planned = plan_records(records); !planned) {
      RestoreJob failure;
      failure.error = planned.error();
      jobs_.push_back(std::move(failure));
    }
    merge_shared_chunks();
    return std::move(jobs_);
  }

 private:
  ErrorOr<void> plan_records(const std::vector<FileRecord>& records) {
    std::set<std::string_view> seen;
    std::map<std::string, std::vector<const FileRecord*>> packs;
    for (const auto& record : records) {
      TRY(check_backup_path(record.path));
      if (!seen.insert(record.path).second) return fail(codes::invalid_backup_manifest, "duplicate path " + record.path);
      if (record.packed) {
        if (record.chunks.size() != 1 || record.length < 1 || record.length > max_chunk_plaintext)
          return fail(codes::invalid_backup_manifest, "invalid packed file " + record.path);
        packs[record.chunks.front()].push_back(&record);
        continue;
      }
      TRY(plan_file(record));
    }
    for (auto& [pack_id, members] : packs) {
      RestoreJob job;
      job.kind = RestoreJob::Kind::pack;
      job.id = pack_id;
      job.members = std::move(members);
      jobs_.push_back(std::move(job));
    }
    return {};
  }

  ErrorOr<void> plan_file(const FileRecord& record) {
    std::vector<std::string> listed;
    for (const auto& list_id : record.chunk_lists) {
      auto plaintext = TRY(fetch_chunk(source_.chunk_source(), list_id, key_));
      auto ids = TRY(parse_chunk_list(plaintext, backup_id_, list_id));
      std::move(ids.begin(), ids.end(), std::back_inserter(listed));
    }
    const auto& ids = record.chunk_lists.empty() ? record.chunks : listed;
    auto file = std::make_shared<RestoredFileState>(record, ids.size());
    if (ids.empty()) {
      if (record.length != 0) return fail(incorrect_length(record.path));
      RestoreJob job;
      job.kind = RestoreJob::Kind::empty_file;
      job.file = std::move(file);
      jobs_.push_back(std::move(job));
      return {};
    }
    std::uint64_t total = 0;
    for (const auto& id : ids) {
      if (!is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
      auto sealed = TRY(source_.sealed_length(id));
      if (sealed < min_sealed_chunk || sealed > max_sealed_chunk)
        return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} has an invalid size", id));
      RestoreJob job;
      job.kind = RestoreJob::Kind::chunk;
      job.id = id;
      job.offset = total;
      job.length = sealed - sealed_overhead;
      job.file = file;
      total += job.length;
      if (total > record.length) return fail(incorrect_length(record.path));
      jobs_.push_back(std::move(job));
    }
    if (total != record.length) return fail(incorrect_length(record.path));
    return {};
  }

  // The first job of each chunk ID takes over the places of the later ones:
  // where chunks come over a network, each read is a download.
  void merge_shared_chunks() {
    std::unordered_map<std::string_view, std::size_t> first;
    std::vector<bool> merged(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i].kind != RestoreJob::Kind::chunk) continue;
      auto [found, fresh] = first.try_emplace(jobs_[i].id, i);
      if (fresh) continue;
      jobs_[found->second].copies.push_back({jobs_[i].file, jobs_[i].offset});
      merged[i] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (merged[i]) continue;
      if (kept != i) jobs_[kept] = std::move(jobs_[i]);
      ++kept;
    }
    jobs_.resize(kept);
  }

  SnapshotSource& source_;
  const BackupKey& key_;
  const std::string& backup_id_;
  std::vector<RestoreJob> jobs_;
};

// The order the workers take the jobs in: a file's chunks are consecutive
// jobs, and workers on one file wait for each other, since the file system
// lets one write into a file at a time. Taken in turns from as many files as
// there are workers, the chunks of different files are written at once.
std::vector<std::size_t> interleaved_order(const std::vector<RestoreJob>& jobs, std::size_t files_at_once) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) of one file's jobs
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    bool same_file = i > 0 && jobs[i].kind == RestoreJob::Kind::chunk && jobs[i].file == jobs[i - 1].file;
    if (same_file)
      runs.back().second = i + 1;
    else
      runs.emplace_back(i, i + 1);
  }
  std::vector<std::size_t> order;
  order.reserve(jobs.size());
  std::deque<std::pair<std::size_t, std::size_t>> open;
  std::size_t next_run = 0;
  while (next_run < runs.size() || !open.empty()) {
    while (open.size() < files_at_once && next_run < runs.size()) open.push_back(runs[next_run++]);
    auto [begin, end] = open.front();
    open.pop_front();
    order.push_back(begin);
    if (begin + 1 < end) open.emplace_back(begin + 1, end);
  }
  return order;
}

// One worker's buffer of sealed chunks, opened in place, kept from chunk to
// chunk and made at the largest chunk's size at once: grown chunk by chunk,
// buffers were made anew, with fresh pages to fault in, whenever a larger
// chunk followed smaller ones. Chunks fill its first bytes only, so that
// none is zeroed per chunk.
struct WorkerBuffers {
  WorkerBuffers() { sealed.reserve(max_sealed_chunk); }
  Bytes sealed;
};

class JobRunner {
 public:
  JobRunner(const fs::path& staging, SnapshotSource& source, const BackupKey& key, const std::vector<RestoreJob>& jobs,
            const FilesFinished& finished)
      : staging_(staging), source_(source), key_(key), jobs_(jobs), finished_(finished) {}

  ErrorOr<void> run() {
    auto threads = std::clamp<std::size_t>(source_.restore_workers(), 1, 8);
    std::vector<std::size_t> order = interleaved_order(jobs_, threads);
    std::vector<WorkerBuffers> buffers(std::min(threads, jobs_.size()));
    // Handed out interleaved, ranked in record order.
    auto ran = base::run_workers(
        std::span(order), threads,
        [&](std::size_t i, std::size_t, std::size_t worker) { return run_job(jobs_[i], buffers[worker]); },
        base::never_cancelled,
        base::WorkerOptions{.first = base::FirstFailure::in_item_order,
                            .rank = [&](std::size_t position) { return order[position]; },
                            .calling_thread_works = true});
    if (!ran) return fail(Error::from_text(std::move(ran).error()));
    return {};
  }

 private:

  // The chunk's plaintext, in the worker's buffer.
  ErrorOr<std::span<const std::uint8_t>> fetch(const std::string& id, WorkerBuffers& buffers) {
    if (!is_chunk_id_text(id)) return fail(codes::invalid_backup_manifest, "invalid chunk ID");
    return source_.open_into_prefix(id, key_, buffers.sealed);
  }

  ErrorOr<void> run_job(const RestoreJob& job, WorkerBuffers& buffers) {
    switch (job.kind) {
      case RestoreJob::Kind::failure:
        return fail(*job.error);
      case RestoreJob::Kind::empty_file:
        TRY(write_new_file(staging_ / job.file->record.path, {}));
        tell_finished(1);
        return {};
      case RestoreJob::Kind::pack:
        return write_pack(job, buffers);
      case RestoreJob::Kind::chunk:
        return write_chunk(job, buffers);
    }
    return {};
  }

  ErrorOr<void> write_pack(const RestoreJob& job, WorkerBuffers& buffers) {
    auto pack = TRY(fetch(job.id, buffers));
    for (const auto* record : job.members) {
      std::uint64_t end = record->offset + record->length;
      if (end < record->offset || end > pack.size())
        return fail(codes::invalid_backup_manifest, fmt::format("packed file {} is out of range", record->path));
      TRY(write_new_file(staging_ / record->path, pack.subspan(record->offset, record->length)));
    }
    tell_finished(job.members.size());
    return {};
  }

  void tell_finished(std::uint64_t files) {
    if (finished_ && files > 0) finished_(files);
  }

  // With the file's lock held. A file is created by its first write,
  // whichever job that is, and opened again after a close.
  ErrorOr<int> open_locked(RestoredFileState& file) {
    if (file.fd.valid()) return file.fd.get();
    if (file.open_error) return fail(*file.open_error);
    auto path = staging_ / file.record.path;
    auto opened = file.created ? reopen_restored_file(path) : create_restored_file(path);
    if (!opened) {
      file.open_error = opened.error();
      return fail(opened.error());
    }
    file.created = true;
    file.fd = std::move(*opened);
    return file.fd.get();
  }

  // One place of a chunk. Writes into one file go one at a time anyway, so
  // they hold its lock. The file stays open for the rest of its own jobs;
  // a place written for another job's chunk closes what it opened, so that
  // files sharing chunks with many others do not all stay open at once. The
  // last place of a file closes it: that is where a late write failure shows.
  ErrorOr<void> place(RestoredFileState& file, std::uint64_t offset, std::uint64_t length,
                      const ErrorOr<std::span<const std::uint8_t>>& plaintext, bool own_job) {
    std::lock_guard lock(file.mutex);
    bool was_open = file.fd.valid();
    auto wrote = [&]() -> ErrorOr<void> {
      if (!plaintext) return fail(plaintext.error());
      // The chunk's object changed since its length was looked up.
      if (plaintext->size() != length) return fail(incorrect_length(file.record.path));
      return write_at(TRY(open_locked(file)), *plaintext, offset);
    }();
    bool last = file.jobs_left.fetch_sub(1) == 1;
    if (file.fd.valid() && (last || (!own_job && !was_open))) {
      auto closed = close_restored(std::move(file.fd));
      if (wrote && !closed) return closed;
    }
    if (wrote && last) tell_finished(1);
    return wrote;
  }

  ErrorOr<void> write_chunk(const RestoreJob& job, WorkerBuffers& buffers) {
    auto plaintext = fetch(job.id, buffers);
    auto wrote = place(*job.file, job.offset, job.length, plaintext, true);
    for (const auto& copy : job.copies) {
      auto copied = place(*copy.file, copy.offset, job.length, plaintext, copy.file == job.file);
      if (wrote && !copied) wrote = std::move(copied);
    }
    return wrote;
  }

  const fs::path& staging_;
  SnapshotSource& source_;
  const BackupKey& key_;
  const std::vector<RestoreJob>& jobs_;
  const FilesFinished& finished_;
};

}  // namespace

std::vector<RestoreJob> plan_restore_jobs(SnapshotSource& source, const BackupKey& key,
                                          const std::string& backup_id, const std::vector<FileRecord>& records) {
  return Planner(source, key, backup_id).plan(records);
}

ErrorOr<void> run_restore_jobs(const fs::path& staging, SnapshotSource& source, const BackupKey& key,
                               const std::vector<RestoreJob>& jobs, const FilesFinished& finished) {
  return JobRunner(staging, source, key, jobs, finished).run();
}

}  // namespace corvane::encrypted_backup
