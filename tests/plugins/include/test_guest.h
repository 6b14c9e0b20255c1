// What every test guest shares: the attributes naming its exports and its
// imports and, for a guest built as a WASI reactor against the C library
// (all but one that defines TEST_GUEST_WITHOUT_LIBC), the reactor's set-up,
// which each export runs once itself since the host calls no export
// implicitly, the packed replies (address in the high 32 bits, length in the
// low ones) and the "alloc" export the host writes its inputs through.
#pragma once

#include <stdint.h>

#define EXPORT(name) __attribute__((export_name(#name)))
#define HOST(name) __attribute__((import_module("corvane"), import_name(#name)))
#define WASI(name) __attribute__((import_module("wasi_snapshot_preview1"), import_name(#name)))

#ifndef TEST_GUEST_WITHOUT_LIBC
#include <stdlib.h>
#include <string.h>

extern void _initialize(void);

static inline void ready(void) {
  static int done;
  if (!done) {
    done = 1;
    _initialize();
  }
}

static inline int64_t pack(const void* address, uint32_t length) {
  return (int64_t)(((uint64_t)(uintptr_t)address << 32) | length);
}

// A copy the host frees once it has read the reply.
static inline int64_t text(const char* message) {
  size_t length = strlen(message);
  char* copy = malloc(length + 1);
  memcpy(copy, message, length + 1);
  return pack(copy, (uint32_t)length);
}

EXPORT(alloc) void* alloc(uint32_t length) {
  ready();
  return malloc(length ? length : 1);
}
#endif
