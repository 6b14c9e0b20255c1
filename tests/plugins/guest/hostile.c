// A plugin that tries to hold its caller's thread through host calls alone:
// its own code does next to nothing per round, so only what the host calls
// cost can stop it. Every loop is bounded, so that a host that charges
// nothing lets the export return instead of hanging the test.
#include <stdint.h>

// No C library: the fixed region below is every reply.
#define TEST_GUEST_WITHOUT_LIBC
#include "test_guest.h"

HOST(random_bytes) int64_t host_random_bytes(uint32_t n);
HOST(retry_sleep_ms) void host_retry_sleep_ms(uint32_t ms);

// One fixed region for every reply: the loops never run out of memory.
static uint8_t region[65536];

EXPORT(alloc) void* alloc(uint32_t length) { return length <= sizeof region ? region : 0; }

static uint32_t number(const uint8_t* input, uint32_t length) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < 4 && i < length; ++i) n |= (uint32_t)input[i] << (8 * i);
  return n;
}

// Input: the number of rounds (little-endian 32-bit).
EXPORT(random_rounds) int64_t random_rounds(const uint8_t* input, uint32_t length) {
  uint32_t rounds = number(input, length);
  for (uint32_t i = 0; i < rounds; ++i) host_random_bytes(4096);
  return 0;
}

// Input: the milliseconds of each sleep, then the number of rounds.
EXPORT(sleep_rounds) int64_t sleep_rounds(const uint8_t* input, uint32_t length) {
  uint32_t ms = number(input, length);
  uint32_t rounds = length >= 8 ? number(input + 4, length - 4) : 1;
  for (uint32_t i = 0; i < rounds; ++i) host_retry_sleep_ms(ms);
  return 0;
}
