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
  if (!readable(fd)) return;
  for (std::size_t i = 0; i < read_back_threads; ++i) threads_.emplace_back([this] { work(); });
}

ReadBackQueue::~ReadBackQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ReadBackQueue::add(const std::string& name, std::uint64_t data_offset, std::uint64_t length) {
  if (threads_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({name, data_offset, length});
  }
  wake_.notify_one();
}

void ReadBackQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    auto entry = std::move(pending_.front());
    pending_.pop_front();
    ++busy_;
    lock.unlock();
    auto read = read_back_range(fd_, entry.data_offset, entry.length);
    lock.lock();
    --busy_;
    if (!read.error && read.count == entry.length)
      done_.insert_or_assign(entry.name, EarlyReadBack{entry.data_offset, std::move(read.digest)});
    if (pending_.empty() && busy_ == 0) idle_.notify_all();
  }
}

std::map<std::string, EarlyReadBack> ReadBackQueue::finish() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pending_.empty() && busy_ == 0; });
  return std::move(done_);
}

}  // namespace corvane::encrypted_backup
