// A plugin that asks the host for as much as it can get through one kind of
// call, in a loop bounded only so that a host charging nothing lets the
// export return instead of hanging the test: browsers, loopback waits,
// folder listings, disk blocks and entries, descriptors, encryption, secrets
// and signatures. Each export answers counts, which the tests hold against
// what the host did.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_guest.h"

HOST(oauth_loopback_start) int64_t host_loopback_start(void);
HOST(oauth_open_browser) int64_t host_open_browser(const char* p, uint32_t n);
HOST(oauth_loopback_wait) int64_t host_loopback_wait(uint32_t seconds);
HOST(encrypt) int64_t host_encrypt(const uint8_t* p, uint32_t n);
HOST(secret_set) int64_t host_secret_set(const char* p, uint32_t n);
HOST(secret_get) int64_t host_secret_get(const char* p, uint32_t n);
HOST(device_key_sign) int64_t host_device_key_sign(const uint8_t* p, uint32_t n);

WASI(fd_pwrite) int32_t raw_fd_pwrite(uint32_t fd, uint32_t list, uint32_t count, uint64_t offset, uint32_t done);
WASI(fd_allocate) int32_t raw_fd_allocate(uint32_t fd, uint64_t offset, uint64_t length);
WASI(fd_readdir) int32_t raw_fd_readdir(uint32_t fd, uint32_t buffer, uint32_t length, uint64_t cookie, uint32_t used);
WASI(fd_close) int32_t raw_fd_close(uint32_t fd);
WASI(path_open) int32_t raw_path_open(uint32_t fd, uint32_t lookup, uint32_t path, uint32_t length, uint32_t oflags,
                                      uint64_t rights, uint64_t inheriting, uint32_t fdflags, uint32_t opened);
WASI(path_create_directory) int32_t raw_path_create_directory(uint32_t fd, uint32_t path, uint32_t length);
WASI(path_link) int32_t raw_path_link(uint32_t fd, uint32_t flags, uint32_t from, uint32_t from_length, uint32_t to_fd,
                                      uint32_t to, uint32_t to_length);

// The first pre-opened folder ("/data").
enum { data_fd = 3 };
enum { oflag_create = 1, oflag_directory = 2, oflag_exclusive = 4 };
static const uint64_t rights_read_write = (1u << 1) | (1u << 6);

static uint32_t word(const uint8_t* input, uint32_t length, uint32_t i) {
  uint32_t n = 0;
  if (length >= 4 * (i + 1)) memcpy(&n, input + 4 * i, 4);
  return n;
}

// A host reply as text, NUL-terminated.
static const char* reply(int64_t packed) {
  uint32_t length = (uint32_t)packed;
  char* out = malloc(length + 1);
  memcpy(out, (const char*)(uintptr_t)(uint32_t)((uint64_t)packed >> 32), length);
  out[length] = 0;
  return out;
}

static int is_ok(const char* json) { return strncmp(json, "{\"ok\":true", 10) == 0; }

// Input: rounds, 1 to start a new listener before every opening (else one
// for all), then the URL. Answers "<browsers opened> <last refusal>".
EXPORT(browser_rounds) int64_t browser_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t rounds = word(input, length, 0), fresh = word(input, length, 1);
  const char* url = (const char*)input + 8;
  uint32_t url_length = length > 8 ? length - 8 : 0;
  uint32_t opened = 0;
  const char* refusal = "none";
  for (uint32_t round = 0; round < rounds; ++round) {
    if (round == 0 || fresh) host_loopback_start();
    const char* answer = reply(host_open_browser(url, url_length));
    if (is_ok(answer)) ++opened;
    else refusal = answer;
  }
  char* out = malloc(strlen(refusal) + 16);
  sprintf(out, "%u %s", opened, refusal);
  return text(out);
}

// Input: seconds, rounds: a listener and a wait, again and again. Answers
// "<waits> <waits that timed out>".
EXPORT(wait_rounds) int64_t wait_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t seconds = word(input, length, 0), rounds = word(input, length, 1), timed_out = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    host_loopback_start();
    if (strstr(reply(host_loopback_wait(seconds)), "timed out")) ++timed_out;
  }
  char out[32];
  snprintf(out, sizeof out, "%u %u", rounds, timed_out);
  return text(out);
}

// Input: seconds: a wait on the listener started last.
EXPORT(wait) int64_t wait_(const uint8_t* input, uint32_t length) { return host_loopback_wait(word(input, length, 0)); }

// Answers the redirect URI of a new listener.
EXPORT(start) int64_t start(void) { return host_loopback_start(); }

// Input: the number of the path's folder, a cookie (32 bits), buffer size,
// rounds: the same read again and again. Answers the calls made.
EXPORT(readdir_rounds) int64_t readdir_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t fd = word(input, length, 0), cookie = word(input, length, 1), size = word(input, length, 2);
  uint32_t rounds = word(input, length, 3), calls = 0;
  uint8_t* buffer = malloc(size ? size : 1);
  uint32_t used = 0;
  for (; calls < rounds; ++calls)
    if (raw_fd_readdir(fd, (uint32_t)(uintptr_t)buffer, size, cookie, (uint32_t)(uintptr_t)&used) != 0) break;
  char out[16];
  snprintf(out, sizeof out, "%u", calls);
  return text(out);
}

// Opens the input path in "/data" (a folder when it ends in "/"); answers the
// descriptor or "errno <n>".
EXPORT(open_path) int64_t open_path(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t fd = 0;
  int folder = length > 0 && input[length - 1] == '/';
  int32_t status = raw_path_open(data_fd, 0, (uint32_t)(uintptr_t)input, length, folder ? oflag_directory : oflag_create,
                                 folder ? 0 : rights_read_write, 0, 0, (uint32_t)(uintptr_t)&fd);
  char out[32];
  snprintf(out, sizeof out, status ? "errno %d" : "%u", status ? status : (int)fd);
  return text(out);
}

// Input: descriptor, step, rounds, 0 for a 1-byte fd_pwrite or 1 for a 1-byte
// fd_allocate at every step of a sparse file. Answers the calls that did it.
EXPORT(sparse_rounds) int64_t sparse_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t fd = word(input, length, 0), step = word(input, length, 1), rounds = word(input, length, 2);
  uint32_t reserve = word(input, length, 3), done = 0, made = 0;
  static uint8_t byte = 'x';
  uint32_t list[2] = {(uint32_t)(uintptr_t)&byte, 1};
  for (uint32_t round = 0; round < rounds; ++round) {
    uint64_t offset = (uint64_t)round * step;
    int32_t status = reserve ? raw_fd_allocate(fd, offset, 1)
                             : raw_fd_pwrite(fd, (uint32_t)(uintptr_t)list, 1, offset, (uint32_t)(uintptr_t)&done);
    if (status == 0) ++made;
  }
  char out[16];
  snprintf(out, sizeof out, "%u", made);
  return text(out);
}

// Input: kind (0 folders, 1 files, 2 links to the file "target"), rounds:
// new entries in "/data/<kind>/". Answers the entries made.
EXPORT(entry_rounds) int64_t entry_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t kind = word(input, length, 0), rounds = word(input, length, 1), made = 0;
  char path[64];
  for (uint32_t round = 0; round < rounds; ++round) {
    int n = snprintf(path, sizeof path, "%u/%u", kind, round);
    uint32_t at = (uint32_t)(uintptr_t)path, fd = 0;
    int32_t status;
    if (kind == 0) {
      status = raw_path_create_directory(data_fd, at, (uint32_t)n);
    } else if (kind == 1) {
      status = raw_path_open(data_fd, 0, at, (uint32_t)n, oflag_create | oflag_exclusive, rights_read_write, 0, 0,
                             (uint32_t)(uintptr_t)&fd);
      if (status == 0) raw_fd_close(fd);
    } else {
      static const char target[] = "target";
      status = raw_path_link(data_fd, 0, (uint32_t)(uintptr_t)target, sizeof target - 1, data_fd, at, (uint32_t)n);
    }
    if (status == 0) ++made;
  }
  char out[16];
  snprintf(out, sizeof out, "%u", made);
  return text(out);
}

// Input: rounds: opens the file "file" and the folder "folder" (listing it
// once), again and again without closing either. Answers
// "<descriptors opened> <errno of the first refusal>".
EXPORT(hold_descriptors) int64_t hold_descriptors(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t rounds = word(input, length, 0), opened = 0;
  int32_t refused = 0;
  uint8_t buffer[256];
  for (uint32_t round = 0; round < rounds && !refused; ++round) {
    int folder = round % 2;
    const char* name = folder ? "folder" : "file";
    uint32_t fd = 0, used = 0;
    int32_t status = raw_path_open(data_fd, 0, (uint32_t)(uintptr_t)name, (uint32_t)strlen(name),
                                   folder ? oflag_directory : 0, folder ? 0 : rights_read_write, 0, 0,
                                   (uint32_t)(uintptr_t)&fd);
    if (status) {
      refused = status;
      break;
    }
    ++opened;
    if (folder) raw_fd_readdir(fd, (uint32_t)(uintptr_t)buffer, sizeof buffer, 0, (uint32_t)(uintptr_t)&used);
  }
  char out[32];
  snprintf(out, sizeof out, "%u %d", opened, refused);
  return text(out);
}

// Input: the number of bytes, all "p", to encrypt; answers the length of
// the sealed reply (a refusal fails the call).
EXPORT(encrypt_size) int64_t encrypt_size(const uint8_t* input, uint32_t length) {
  ready();
  // One buffer for every call, so that a call asking for no more than the
  // last grows no guest memory.
  static uint8_t* plain;
  static uint32_t capacity;
  uint32_t size = word(input, length, 0);
  if (size > capacity) {
    free(plain);
    plain = malloc(size);
    if (!plain) return text("no memory");
    capacity = size;
  }
  memset(plain, 'p', size);
  int64_t sealed = host_encrypt(plain, size);
  char out[16];
  snprintf(out, sizeof out, "%u", (uint32_t)sealed);
  return text(out);
}

// Input: rounds, value size: secrets "k<i>" of that many "v" each. Answers
// the secrets stored.
EXPORT(secret_rounds) int64_t secret_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t rounds = word(input, length, 0), size = word(input, length, 1), stored = 0;
  char* request = malloc(size + 64);
  for (uint32_t round = 0; round < rounds; ++round) {
    int n = sprintf(request, "{\"key\":\"k%u\",\"value\":\"", round);
    memset(request + n, 'v', size);
    memcpy(request + n + size, "\"}", 2);
    if (is_ok(reply(host_secret_set(request, (uint32_t)n + size + 2)))) ++stored;
  }
  char out[16];
  snprintf(out, sizeof out, "%u", stored);
  return text(out);
}

// Input: rounds: reads "k<i>" back. Answers how many have a value.
EXPORT(secret_reads) int64_t secret_reads(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t rounds = word(input, length, 0), found = 0;
  char key[16];
  for (uint32_t round = 0; round < rounds; ++round) {
    int n = snprintf(key, sizeof key, "k%u", round);
    if (!strstr(reply(host_secret_get(key, (uint32_t)n)), "\"value\":null")) ++found;
  }
  char out[16];
  snprintf(out, sizeof out, "%u", found);
  return text(out);
}

// Input: rounds, then the message: signs it again and again; answers the
// last reply.
EXPORT(sign_rounds) int64_t sign_rounds(const uint8_t* input, uint32_t length) {
  ready();
  uint32_t rounds = word(input, length, 0);
  int64_t last = 0;
  for (uint32_t round = 0; round < rounds; ++round) last = host_device_key_sign(input + 4, length - 4);
  return last;
}
