#include "loose.hpp"

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace zarn {

namespace {

constexpr size_t chunk_bytes = 64u << 10;
constexpr size_t header_max = 64;  // "commit " and twenty digits fit many times

// A zlib stream and a read buffer, set up once and reset for each object: a save point's delta reads
// a loose folder record per folder, and starting zlib and growing the buffer anew for each of them
// cost as much as inflating them.
struct Inflater {
  z_stream stream{};
  bool ready = false;
  std::string input;

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  bool restart() {
    stream.next_in = nullptr;
    stream.avail_in = 0;
    if (ready) return inflateReset(&stream) == Z_OK;
    ready = inflateInit(&stream) == Z_OK;
    return ready;
  }
};

// A whole read on this thread takes its object from start to end before the next begins; only a
// stream, read in pieces between other reads, needs an inflater of its own.
Inflater& thread_inflater() {
  thread_local Inflater inflater;
  return inflater;
}

// A loose object's file opened for reading: its descriptor, or -1 and the open's errno.
struct Opened {
  int fd = -1;
  int error = 0;
};

// One loose object file inflated front to back. Every step either takes bytes from the file,
// gives bytes out, or ends with an error: a stream that stops early is an error once the file
// has no more bytes, never a reason to ask again.
class LooseFile {
 public:
  LooseFile(Opened file, const git_oid& id, Inflater& inflater)
      : hex_(oid_hex(id)), fd_(file.fd), inflater_(inflater.stream), in_(inflater.input) {
    if (fd_ < 0) {
      missing_ = file.error == ENOENT || file.error == ENOTDIR;
      if (!missing_) error_ = "object " + hex_ + " cannot be read: " + std::strerror(file.error);
      return;
    }
    if (!inflater.restart()) error_ = "cannot read object " + hex_ + ": zlib failed";
  }
  ~LooseFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LooseFile(const LooseFile&) = delete;
  LooseFile& operator=(const LooseFile&) = delete;

  bool missing() const { return missing_; }
  const std::string& error() const { return error_; }

  // Reads and checks "<type> <size>\0"; the body follows.
  bool header(git_object_t& type, size_t& size) {
    char head[header_max];
    size_t have = 0;
    while (have < sizeof head && (have == 0 || head[have - 1] != '\0')) {
      size_t got = 0;
      if (!inflate_some(head + have, 1, got)) return false;
      if (got == 0) return damaged("its header is cut short");
      have += got;
    }
    if (head[have - 1] != '\0') return damaged("its header is damaged");
    std::string_view text(head, have - 1);
    size_t space = text.find(' ');
    if (space == std::string_view::npos) return damaged("its header is damaged");
    type = git_object_string2type(std::string(text.substr(0, space)).c_str());
    std::string_view digits = text.substr(space + 1);
    if (type == GIT_OBJECT_INVALID || digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0'))
      return damaged("its header is damaged");
    size = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return damaged("its header is damaged");
      size = size * 10 + static_cast<size_t>(c - '0');
    }
    body_left_ = size;
    return true;
  }

  // Up to `size` bytes of the body; `got` 0 once it is all read, after its end was checked.
  bool body(char* out, size_t size, size_t& got) {
    got = 0;
    if (body_left_ == 0) return finish();
    if (!inflate_some(out, std::min(size, body_left_), got)) return false;
    if (got == 0) return damaged("it ends before its " + std::to_string(body_left_) + " last bytes");
    body_left_ -= got;
    return true;
  }

 private:
  // The body is whole: the stream must end here, and the file with it.
  bool finish() {
    char extra;
    size_t got = 0;
    if (!inflate_some(&extra, 1, got)) return false;
    if (got != 0) return damaged("it is longer than its header says");
    if (!ended_) return damaged("its compressed bytes stop early");
    if (inflater_.avail_in != 0 || (!file_ended_ && ::read(fd_, &extra, 1) != 0)) return damaged("bytes follow its end");
    return true;
  }

  // Inflates into out[0, size); `got` 0 only at the stream's end.
  bool inflate_some(char* out, size_t size, size_t& got) {
    got = 0;
    inflater_.next_out = reinterpret_cast<Bytef*>(out);
    inflater_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    while (inflater_.avail_out > 0 && !ended_) {
      if (inflater_.avail_in == 0 && !file_ended_ && !refill()) return false;
      int rc = ::inflate(&inflater_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc == Z_BUF_ERROR && (inflater_.avail_in != 0 || file_ended_)) return damaged("its compressed bytes stop early");
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return damaged("its compressed bytes are damaged");
    }
    got = static_cast<size_t>(reinterpret_cast<char*>(inflater_.next_out) - out);
    return true;
  }

  bool refill() {
    // Not zeroed: read() fills what is used, and a tree walk opens thousands of objects.
    if (in_.size() != chunk_bytes) in_.resize_and_overwrite(chunk_bytes, [](char*, size_t count) { return count; });
    for (;;) {
      ssize_t count = ::read(fd_, in_.data(), in_.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        error_ = "object " + hex_ + " cannot be read: " + std::strerror(errno);
        return false;
      }
      file_ended_ = count == 0;
      inflater_.next_in = reinterpret_cast<Bytef*>(in_.data());
      inflater_.avail_in = static_cast<uInt>(count);
      return true;
    }
  }

  bool damaged(const std::string& why) {
    error_ = "object " + hex_ + " is damaged: " + why;
    return false;
  }

  std::string hex_;
  int fd_ = -1;
  z_stream& inflater_;
  std::string& in_;
  bool missing_ = false, file_ended_ = false, ended_ = false;
  size_t body_left_ = 0;
  std::string error_;
};

// The backend: reads here, everything else by libgit2's own loose backend, kept inside it.
struct Backend : git_odb_backend {
  git_odb_backend* inner = nullptr;
  std::string dir;
  // The store's folder, held open so that each object's open looks up two names ("ab/cdef…")
  // instead of the store's whole path: a delta opens one file per folder of a project, and the
  // path walk was a good part of its time. The folder stays for the repository's life; the
  // fan-out folders below it may come and go, so they are looked up anew each time.
  int dir_fd = -1;

  ~Backend() {
    if (dir_fd >= 0) ::close(dir_fd);
  }

  Opened open_object(const git_oid& id) const {
    const std::string hex = oid_hex(id);
    char name[GIT_OID_HEXSZ + 2];
    std::memcpy(name, hex.data(), 2);
    name[2] = '/';
    std::memcpy(name + 3, hex.data() + 2, GIT_OID_HEXSZ - 2);
    name[GIT_OID_HEXSZ + 1] = '\0';
    const int fd = dir_fd >= 0 ? ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC)
                               : ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    return {fd, fd < 0 ? errno : 0};
  }
};

Backend* self(git_odb_backend* backend) { return static_cast<Backend*>(backend); }

int fail_with(const std::string& message) {
  git_error_set_str(GIT_ERROR_ODB, message.c_str());
  return GIT_ERROR;
}

int not_found(const git_oid& id) {
  return git_error_set_str(GIT_ERROR_ODB, ("no loose object " + oid_hex(id)).c_str()), GIT_ENOTFOUND;
}

int read_cb(void** data, size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  LooseFile file(self(backend)->open_object(*id), *id, thread_inflater());
  if (file.missing()) return not_found(*id);
  size_t size = 0;
  if (!file.error().empty() || !file.header(*type, size)) return fail_with(file.error());
  char* out = static_cast<char*>(git_odb_backend_data_alloc(backend, size + 1));
  if (!out) return GIT_ERROR;
  for (size_t at = 0, got = 1; got != 0; at += got) {
    if (!file.body(out + at, size - at, got)) {
      git_odb_backend_data_free(backend, out);
      return fail_with(file.error());
    }
  }
  out[size] = '\0';  // as libgit2's own readers leave it
  *data = out;
  *length = size;
  return 0;
}

int read_header_cb(size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  LooseFile file(self(backend)->open_object(*id), *id, thread_inflater());
  if (file.missing()) return not_found(*id);
  if (!file.error().empty() || !file.header(*type, *length)) return fail_with(file.error());
  return 0;
}

int read_prefix_cb(git_oid* full, void** data, size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id,
                   size_t hex_len) {
  if (hex_len >= GIT_OID_HEXSZ) git_oid_cpy(full, id);
  else if (int rc = self(backend)->inner->exists_prefix(full, self(backend)->inner, id, hex_len); rc < 0) return rc;
  return read_cb(data, length, type, backend, full);
}

struct Stream : git_odb_stream {
  Inflater inflater;
  std::unique_ptr<LooseFile> file;
};

int stream_read(git_odb_stream* base_stream, char* buffer, size_t size) {
  auto* stream = static_cast<Stream*>(base_stream);
  size_t got = 0;
  if (!stream->file->body(buffer, std::min<size_t>(size, INT32_MAX), got)) return fail_with(stream->file->error());
  return static_cast<int>(got);
}

void stream_free(git_odb_stream* base_stream) { delete static_cast<Stream*>(base_stream); }

int readstream_cb(git_odb_stream** out, size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  auto stream = std::make_unique<Stream>();
  stream->file = std::make_unique<LooseFile>(self(backend)->open_object(*id), *id, stream->inflater);
  LooseFile* file = stream->file.get();
  if (file->missing()) return not_found(*id);
  if (!file->error().empty() || !file->header(*type, *length)) return fail_with(file->error());
  // git_odb_stream_free cleans and frees a hash state of every stream (with libgit2's allocator,
  // the C heap here). A reading stream hashes nothing: a zeroed state names no algorithm, and its
  // cleanup does nothing. Sized well past libgit2's own.
  stream->hash_ctx = std::calloc(1, 16u << 10);
  stream->backend = backend;
  stream->mode = GIT_STREAM_RDONLY;
  stream->declared_size = *length;
  stream->read = stream_read;
  stream->free = stream_free;
  *out = stream.release();
  return 0;
}

// The rest is the inner backend's.
int write_cb(git_odb_backend* backend, const git_oid* id, const void* data, size_t length, git_object_t type) {
  return self(backend)->inner->write(self(backend)->inner, id, data, length, type);
}
int writestream_cb(git_odb_stream** out, git_odb_backend* backend, git_object_size_t length, git_object_t type) {
  return self(backend)->inner->writestream(out, self(backend)->inner, length, type);
}
int exists_cb(git_odb_backend* backend, const git_oid* id) { return self(backend)->inner->exists(self(backend)->inner, id); }
int exists_prefix_cb(git_oid* full, git_odb_backend* backend, const git_oid* id, size_t length) {
  return self(backend)->inner->exists_prefix(full, self(backend)->inner, id, length);
}
int foreach_cb(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) {
  return self(backend)->inner->foreach(self(backend)->inner, callback, payload);
}
int freshen_cb(git_odb_backend* backend, const git_oid* id) { return self(backend)->inner->freshen(self(backend)->inner, id); }
void free_cb(git_odb_backend* backend) {
  self(backend)->inner->free(self(backend)->inner);
  delete self(backend);
}

}  // namespace

void read_loose_objects_here(git_repository* repo, const std::string& objects_dir, ObjectOrder order) {
  // libgit2's defaults: level -1, no fsync (zarn renames whole files into place), modes 0777/0444.
  git_odb_backend* inner = nullptr;
  gitcheck(git_odb_backend_loose(&inner, objects_dir.c_str(), -1, 0, 0, 0), "cannot open object store");
  auto* backend = new Backend{};
  backend->inner = inner;
  backend->dir = objects_dir;
  // Without it (a store folder not made yet) each open takes the whole path.
  backend->dir_fd = ::open(objects_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  backend->version = GIT_ODB_BACKEND_VERSION;
  backend->read = read_cb;
  backend->read_prefix = read_prefix_cb;
  backend->read_header = read_header_cb;
  backend->readstream = readstream_cb;
  backend->write = write_cb;
  backend->writestream = writestream_cb;
  backend->exists = exists_cb;
  backend->exists_prefix = exists_prefix_cb;
  backend->foreach = foreach_cb;
  backend->freshen = freshen_cb;
  backend->free = free_cb;
  OdbPtr odb;
  gitcheck(git_odb_new(&odb), "cannot open object store");
  git_odb_backend* packs = nullptr;
  if (int rc = git_odb_backend_pack(&packs, objects_dir.c_str()); rc < 0) {
    free_cb(backend);
    gitcheck(rc, "cannot open object store");
  }
  // By default the priorities of libgit2's own store: packs are asked first.
  const int loose_priority = order == ObjectOrder::LooseFirst ? 3 : 1;
  if (int rc = git_odb_add_backend(odb.get(), packs, 2); rc < 0) {
    packs->free(packs);
    free_cb(backend);
    gitcheck(rc, "cannot open object store");
  }
  if (int rc = git_odb_add_backend(odb.get(), backend, loose_priority); rc < 0) {
    free_cb(backend);
    gitcheck(rc, "cannot open object store");
  }
  inner->odb = odb.get();
  gitcheck(git_repository_set_odb(repo, odb.get()), "cannot open object store");
}

}  // namespace zarn
