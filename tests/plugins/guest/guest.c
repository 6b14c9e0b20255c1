// The test plugin: one module with an export per behaviour the host tests
// look at. Built as a WASI reactor; exports run the reactor set-up once
// themselves, since the host calls no export implicitly.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "test_guest.h"

// The input itself, and its size as decimal text.
EXPORT(echo) int64_t echo(uint8_t* input, uint32_t length) { return pack(input, length); }

EXPORT(size) int64_t size(uint8_t* input, uint32_t length) {
  (void)input;
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%u", length);
  return text(buffer);
}

EXPORT(empty) int64_t empty(void) { return 0; }
EXPORT(minus_one) int64_t minus_one(void) { return -1; }
// Length 0 at an address far past the end of memory.
EXPORT(zero_past_end) int64_t zero_past_end(void) { return (int64_t)((uint64_t)0xfffffff0u << 32); }
EXPORT(hello) int64_t hello(void) { return text("hello"); }

EXPORT(spin) int64_t spin(void) {
  volatile uint32_t counter = 0;
  for (;;) counter++;
}

// A busy loop of n iterations (n as 4 little-endian bytes).
EXPORT(count) int64_t count(uint8_t* input, uint32_t length) {
  uint32_t n = 0;
  if (length >= 4) memcpy(&n, input, 4);
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += i;
  return 0;
}

// Allocates 1 MiB blocks and touches them until something gives.
EXPORT(hog) int64_t hog(void) {
  ready();
  for (uint32_t total = 0;; total++) {
    // Volatile stores, or the compiler may drop the allocation altogether.
    volatile uint8_t* block = malloc(1 << 20);
    if (!block) return text("malloc failed");
    block[0] = (uint8_t)total;
    block[(1 << 20) - 1] = (uint8_t)total;
  }
}

static int64_t errno_text(const char* what) {
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%s: errno %d", what, errno);
  return text(buffer);
}

// Writes the input to the path named before its first newline.
EXPORT(write_file) int64_t write_file(uint8_t* input, uint32_t length) {
  ready();
  uint8_t* newline = memchr(input, '\n', length);
  if (!newline) return text("no path");
  *newline = 0;
  FILE* file = fopen((const char*)input, "w");
  if (!file) return errno_text("open");
  size_t rest = length - (size_t)(newline + 1 - input);
  size_t written = fwrite(newline + 1, 1, rest, file);
  int closed = fclose(file);
  if (written != rest || closed != 0) return errno_text("write");
  return text("ok");
}

// The input as a NUL-terminated path; false when it does not fit.
static int input_path(char path[512], const uint8_t* input, uint32_t length) {
  if (length >= 512) return 0;
  memcpy(path, input, length);
  path[length] = 0;
  return 1;
}

// The contents of the file the input names, or the failure.
EXPORT(read_file) int64_t read_file(uint8_t* input, uint32_t length) {
  ready();
  char path[512];
  if (!input_path(path, input, length)) return text("path too long");
  int fd = open(path, O_RDONLY);
  if (fd < 0) return errno_text("open");
  static char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0) return errno_text("read");
  return pack(buffer, (uint32_t)n);
}

// Removes the file the input names.
EXPORT(remove_file) int64_t remove_file(uint8_t* input, uint32_t length) {
  ready();
  char path[512];
  if (!input_path(path, input, length)) return text("path too long");
  if (unlink(path) != 0) return errno_text("unlink");
  return text("ok");
}

// Says hello on standard output.
EXPORT(print) int64_t print(void) {
  ready();
  printf("plugin says hello\n");
  fflush(stdout);
  return 0;
}

// How many times this instance has run it, as decimal text: "1" on an
// instance as it was made.
EXPORT(visits) int64_t visits(void) {
  static unsigned count;
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%u", ++count);
  return text(buffer);
}

// Takes as many MiB as the input says (4 little-endian bytes), writes into
// every page, and answers the size of memory in pages afterwards.
EXPORT(take_mib) int64_t take_mib(uint8_t* input, uint32_t length) {
  ready();
  uint32_t n = 0;
  if (length >= 4) memcpy(&n, input, 4);
  for (uint32_t i = 0; i < n; i++) {
    volatile uint8_t* block = malloc(1 << 20);
    if (!block) return text("malloc failed");
    for (uint32_t at = 0; at < (1 << 20); at += 65536) block[at] = 1;
  }
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%zu", __builtin_wasm_memory_size(0));
  return text(buffer);
}

// Grows memory by 1 MiB itself and answers whether all of it reads as zero,
// as new pages must.
EXPORT(grown_is_zero) int64_t grown_is_zero(void) {
  size_t first = __builtin_wasm_memory_grow(0, 16);
  if (first == (size_t)-1) return text("no growth");
  const volatile uint8_t* at = (const uint8_t*)(first * 65536);
  for (size_t i = 0; i < (1 << 20); i++)
    if (at[i] != 0) return text("dirty");
  return text("zero");
}

// Opens the path given for writing and leaves it open; answers the number
// of its descriptor.
EXPORT(open_left) int64_t open_left(uint8_t* input, uint32_t length) {
  ready();
  char path[512];
  if (!input_path(path, input, length)) return text("path too long");
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return errno_text("open");
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%d", fd);
  return text(buffer);
}
