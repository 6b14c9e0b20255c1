/*
 * Reads entries back from an archive file and hashes them with SHA-256 on background threads. add
 * queues a range, a worker takes it and stores the digest under the mutex, and finish closes the
 * queue, waits and hands over the results. An entry that could not be read in full is missing from
 * them.
 */
#include "encrypted_backup/archive_read_back.hpp"

#include "base/errno_text.hpp"
#include "base/hex.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace {

// Two threads hash faster than one writer writes.
constexpr std::size_t read_back_threads = 2;
constexpr std::size_t read_block = 256 * 1024;

bool readable(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // The access mode is a value under a mask, not a single bit, so it is masked and compared.
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

}  // namespace

ReadBack read_back_range(int fd, std::uint64_t offset, std::uint64_t size) {
  ReadBack out;
  thread_local Bytes block(read_block);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  while (out.count < size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - out.count));
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can share fd. A range of 600 KiB is read in at least three steps, of up to 256, 256 and 88
    // KiB.
    auto got = ::pread(fd, block.data(), want, static_cast<off_t>(offset + out.count));
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = base::errno_text(errno);
      return out;
    }
    if (got == 0) break;  // the file ends inside the range
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    out.count += static_cast<std::uint64_t>(got);
  }
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  out.digest = base::hex_encode(digest);
  return out;
}

ReadBackQueue::ReadBackQueue(int fd) : fd_(fd) {
  // Without read access no workers start: add then does nothing and finish returns an empty map.
  if (!readable(fd)) return;
  adder_.emplace(pending_.sender());
  threads_.emplace(read_back_threads, [this] { work(); });
}

ReadBackQueue::~ReadBackQueue() { finish(); }

void ReadBackQueue::add(const std::string& name, std::uint64_t data_offset, std::uint64_t length) {
  if (!threads_ || threads_->running() == 0 || !adder_) return;
  adder_->send({name, data_offset, length});
}

void ReadBackQueue::work() {
  while (auto entry = pending_.receive()) {
    auto read = read_back_range(fd_, entry->data_offset, entry->length);
    if (read.error || read.count != entry->length) continue;
    std::lock_guard lock(mutex_);
    done_.insert_or_assign(entry->name, EarlyReadBack{entry->data_offset, std::move(read.digest)});
  }
}

// The workers read what is left and end once the adding has.
std::map<std::string, EarlyReadBack> ReadBackQueue::finish() {
  // Must come before the join, as workers waiting in receive end only once the sender is gone.
  adder_.reset();
  if (threads_) threads_->join();
  // Needs no lock: the workers have ended by now.
  return std::move(done_);
}

}  // namespace corvane::encrypted_backup
