// A plugin that calls preview 1 functions with exactly the arguments a test
// gives, as a hostile plugin would: sizes far beyond what it needs, lists of
// empty entries, the same call in a tight loop. Every loop is bounded, so
// that a host that charges nothing lets the export return instead of hanging
// the test.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_guest.h"

// The raw imports, so that no library code checks or changes an argument.
WASI(random_get) int32_t raw_random_get(uint32_t buffer, uint32_t length);
WASI(fd_write) int32_t raw_fd_write(uint32_t fd, uint32_t list, uint32_t count, uint32_t done);
WASI(fd_pwrite) int32_t raw_fd_pwrite(uint32_t fd, uint32_t list, uint32_t count, uint64_t offset, uint32_t done);
WASI(fd_read) int32_t raw_fd_read(uint32_t fd, uint32_t list, uint32_t count, uint32_t done);
WASI(fd_pread) int32_t raw_fd_pread(uint32_t fd, uint32_t list, uint32_t count, uint64_t offset, uint32_t done);
WASI(fd_seek) int32_t raw_fd_seek(uint32_t fd, int64_t offset, uint32_t whence, uint32_t at);
WASI(fd_readdir) int32_t raw_fd_readdir(uint32_t fd, uint32_t buffer, uint32_t length, uint64_t cookie, uint32_t used);
WASI(fd_allocate) int32_t raw_fd_allocate(uint32_t fd, uint64_t offset, uint64_t length);
WASI(fd_filestat_set_size) int32_t raw_fd_filestat_set_size(uint32_t fd, uint64_t size);
WASI(fd_filestat_set_times) int32_t raw_fd_filestat_set_times(uint32_t fd, uint64_t atim, uint64_t mtim, uint32_t flags);
WASI(fd_sync) int32_t raw_fd_sync(uint32_t fd);
WASI(path_filestat_get) int32_t raw_path_filestat_get(uint32_t fd, uint32_t flags, uint32_t path, uint32_t length, uint32_t out);
WASI(path_filestat_set_times) int32_t raw_path_filestat_set_times(uint32_t fd, uint32_t flags, uint32_t path, uint32_t length,
                                                                  uint64_t atim, uint64_t mtim, uint32_t how);
WASI(path_unlink_file) int32_t raw_path_unlink_file(uint32_t fd, uint32_t path, uint32_t length);
WASI(path_remove_directory) int32_t raw_path_remove_directory(uint32_t fd, uint32_t path, uint32_t length);
WASI(path_create_directory) int32_t raw_path_create_directory(uint32_t fd, uint32_t path, uint32_t length);
WASI(path_rename) int32_t raw_path_rename(uint32_t fd, uint32_t from, uint32_t from_length, uint32_t to_fd, uint32_t to,
                                          uint32_t to_length);
WASI(path_link) int32_t raw_path_link(uint32_t fd, uint32_t flags, uint32_t from, uint32_t from_length, uint32_t to_fd,
                                      uint32_t to, uint32_t to_length);
WASI(sock_shutdown) int32_t raw_sock_shutdown(uint32_t fd, uint32_t how);
WASI(sock_recv) int32_t raw_sock_recv(uint32_t fd, uint32_t list, uint32_t count, uint32_t flags, uint32_t size,
                                      uint32_t out_flags);

// The first pre-opened folder ("/data").
enum { data_fd = 3 };

static int64_t number(uint64_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)value);
  return text(buffer);
}

// Bytes the calls reported moved, over every call of this instance; read
// after a call that ran out of fuel (the test refills the budget).
static uint64_t moved;
static uint32_t calls_made;

EXPORT(moved_bytes) int64_t moved_bytes(void) { return number(moved); }
EXPORT(calls) int64_t calls(void) { return number(calls_made); }

static uint32_t word(const uint8_t* input, uint32_t length, uint32_t i) {
  uint32_t n = 0;
  if (length >= 4 * (i + 1)) memcpy(&n, input + 4 * i, 4);
  return n;
}

static uint64_t wide(const uint8_t* input, uint32_t length, uint32_t i) {
  return word(input, length, i) | (uint64_t)word(input, length, i + 1) << 32;
}

// The input as a NUL-terminated path; false when it does not fit.
static int input_path(char path[256], const uint8_t* input, uint32_t length) {
  if (length >= 256) return 0;
  memcpy(path, input, length);
  path[length] = 0;
  return 1;
}

enum Op { op_write, op_pwrite, op_read, op_pread };

// Input: operation, descriptor, iovec count, bytes per iovec, rounds. Every
// entry points at the same buffer; a count above 4096 is passed with a list
// at address 0 that memory cannot hold. Answers the last errno.
EXPORT(vectors) int64_t vectors(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t op = word(input, length, 0), fd = word(input, length, 1), count = word(input, length, 2);
  uint32_t size = word(input, length, 3), rounds = word(input, length, 4);
  uint8_t* buffer = malloc(size ? size : 1);
  uint32_t* list = 0;
  if (count <= 4096) {
    list = malloc(8 * (count ? count : 1));
    for (uint32_t i = 0; i < count; ++i) {
      list[2 * i] = (uint32_t)(uintptr_t)buffer;
      list[2 * i + 1] = size;
    }
  }
  int32_t status = 0;
  uint32_t done = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    uint32_t at = (uint32_t)(uintptr_t)list, out = (uint32_t)(uintptr_t)&done;
    done = 0;
    switch (op) {
      case op_write: status = raw_fd_write(fd, at, count, out); break;
      case op_pwrite: status = raw_fd_pwrite(fd, at, count, 0, out); break;
      case op_read: {
        uint64_t position;
        raw_fd_seek(fd, 0, 0, (uint32_t)(uintptr_t)&position);
        status = raw_fd_read(fd, at, count, out);
        break;
      }
      default: status = raw_fd_pread(fd, at, count, 0, out); break;
    }
    moved += done;
    ++calls_made;
  }
  return number((uint32_t)status);
}

// Input: bytes per call, rounds. Answers the last errno.
EXPORT(random_rounds) int64_t random_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t size = word(input, length, 0), rounds = word(input, length, 1);
  uint8_t* buffer = malloc(size ? size : 1);
  int32_t status = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    status = raw_random_get((uint32_t)(uintptr_t)buffer, size);
    if (status == 0) moved += size;
    ++calls_made;
  }
  return number((uint32_t)status);
}

// Input: descriptor, a 64-bit offset, a 64-bit length. Answers the errno.
EXPORT(allocate) int64_t allocate(const uint8_t* input, uint32_t length) {
  return number((uint32_t)raw_fd_allocate(word(input, length, 0), wide(input, length, 1), wide(input, length, 3)));
}

// Input: descriptor, a 64-bit size. Answers the errno.
EXPORT(set_size) int64_t set_size(const uint8_t* input, uint32_t length) {
  return number((uint32_t)raw_fd_filestat_set_size(word(input, length, 0), wide(input, length, 1)));
}

// Input: descriptor, rounds. Answers the last errno.
EXPORT(sync_rounds) int64_t sync_rounds(const uint8_t* input, uint32_t length) {
  int32_t status = 0;
  for (uint32_t round = 0, rounds = word(input, length, 1); round < rounds; ++round) {
    status = raw_fd_sync(word(input, length, 0));
    ++calls_made;
  }
  return number((uint32_t)status);
}

// Input: descriptor, a 64-bit cookie, buffer size, rounds: the same read of
// the folder again and again. Answers the bytes of the last one.
EXPORT(readdir_rounds) int64_t readdir_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t fd = word(input, length, 0), size = word(input, length, 3), rounds = word(input, length, 4);
  uint64_t cookie = wide(input, length, 1);
  uint8_t* buffer = malloc(size ? size : 1);
  uint32_t used = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    if (raw_fd_readdir(fd, (uint32_t)(uintptr_t)buffer, size, cookie, (uint32_t)(uintptr_t)&used) != 0)
      return text("readdir failed");
    ++calls_made;
  }
  return number(used);
}

// The names in the folder the input names, one a line, through the C
// library's readdir (which reads on from each call's last cookie).
EXPORT(list) int64_t list(const uint8_t* input, uint32_t length) {
  ready();
  char path[256];
  if (!input_path(path, input, length)) return text("path too long");
  DIR* dir = opendir(path);
  if (!dir) return text("opendir failed");
  size_t capacity = 1 << 16, used = 0;
  char* out = malloc(capacity);
  for (struct dirent* entry; (entry = readdir(dir));) {
    size_t name = strlen(entry->d_name);
    if (used + name + 1 > capacity) out = realloc(out, capacity *= 2);
    memcpy(out + used, entry->d_name, name);
    out[used + name] = '\n';
    used += name + 1;
  }
  closedir(dir);
  return pack(out, (uint32_t)used);
}

// Input: path length, rounds: a stat of a path of that many "a" (or, above
// 64 KiB, of that length at address 0, past what memory holds). Answers the
// last errno.
EXPORT(long_path) int64_t long_path(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t size = word(input, length, 0), rounds = word(input, length, 1);
  char* path = 0;
  if (size <= 65536) {
    path = malloc(size ? size : 1);
    memset(path, 'a', size);
  }
  uint8_t stat[64];
  int32_t status = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    status = raw_path_filestat_get(data_fd, 0, (uint32_t)(uintptr_t)path, size, (uint32_t)(uintptr_t)stat);
    ++calls_made;
  }
  return number((uint32_t)status);
}

// Input: "op from[ to]" with op one of unlink, rmdir, mkdir, rename, link,
// stat, set_times (with the flags as "to"), each on the "/data" folder.
// Answers the errno.
EXPORT(path_call) int64_t path_call(uint8_t* input, uint32_t length) {
  ready();
  char* line = malloc(length + 1);
  memcpy(line, input, length);
  line[length] = 0;
  char* from = strchr(line, ' ');
  if (!from) return text("no path");
  *from++ = 0;
  char* to = strchr(from, ' ');
  if (to) *to++ = 0;
  uint32_t f = (uint32_t)(uintptr_t)from, fl = (uint32_t)strlen(from);
  uint32_t t = to ? (uint32_t)(uintptr_t)to : 0, tl = to ? (uint32_t)strlen(to) : 0;
  uint8_t stat[64];
  int32_t status = -1;
  if (!strcmp(line, "unlink")) status = raw_path_unlink_file(data_fd, f, fl);
  if (!strcmp(line, "rmdir")) status = raw_path_remove_directory(data_fd, f, fl);
  if (!strcmp(line, "mkdir")) status = raw_path_create_directory(data_fd, f, fl);
  if (!strcmp(line, "rename")) status = raw_path_rename(data_fd, f, fl, data_fd, t, tl);
  if (!strcmp(line, "link")) status = raw_path_link(data_fd, 0, f, fl, data_fd, t, tl);
  if (!strcmp(line, "stat")) status = raw_path_filestat_get(data_fd, 0, f, fl, (uint32_t)(uintptr_t)stat);
  if (!strcmp(line, "set_times"))
    status = raw_path_filestat_set_times(data_fd, 0, f, fl, 0, 0, (uint32_t)strtoul(to ? to : "0", 0, 10));
  return number((uint32_t)status);
}

// Input: descriptor, flags: a time change through the descriptor.
EXPORT(fd_set_times) int64_t fd_set_times(const uint8_t* input, uint32_t length) {
  return number((uint32_t)raw_fd_filestat_set_times(word(input, length, 0), 0, 0, word(input, length, 1)));
}

// Input: descriptor. Answers the errnos of sock_shutdown and sock_recv.
EXPORT(socket_calls) int64_t socket_calls(const uint8_t* input, uint32_t length) {
  uint32_t fd = word(input, length, 0), size = 0, flags = 0;
  int32_t shutdown = raw_sock_shutdown(fd, 2);
  int32_t received = raw_sock_recv(fd, 0, 0, 0, (uint32_t)(uintptr_t)&size, (uint32_t)(uintptr_t)&flags);
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%d %d", shutdown, received);
  return text(buffer);
}

// Opens a file in "/data" for reading and writing, created if missing;
// answers its descriptor.
EXPORT(open_data_file) int64_t open_data_file(uint8_t* input, uint32_t length) {
  ready();
  char path[256];
  if (!input_path(path, input, length)) return text("path too long");
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return text("open failed");
  return number((uint32_t)fd);
}

// Opens a folder; answers its descriptor.
EXPORT(open_folder) int64_t open_folder(uint8_t* input, uint32_t length) {
  ready();
  char path[256];
  if (!input_path(path, input, length)) return text("path too long");
  DIR* dir = opendir(path);
  if (!dir) return text("opendir failed");
  return number((uint32_t)dirfd(dir));
}
