// A test plugin that hands every host function of module "corvane" to the
// tests: each export passes its input through and returns the host's
// packed reply as its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "test_guest.h"

// Forwards calls between the embedding host and its own imports, so a test can drive each import
// from outside the module. Byte arguments go through untouched, while numeric ones are first
// decoded from the input by number(). Replies are 64-bit values with an address in the high half
// and a length in the low half, except that now_ms gives a plain number, which now() has to box in
// memory. host_rounds repeats one chosen import in a loop and releases the replies itself.
HOST(now_ms) int64_t host_now_ms(void);
HOST(random_bytes) int64_t host_random_bytes(uint32_t n);
HOST(encrypt) int64_t host_encrypt(const uint8_t* p, uint32_t n);
HOST(decrypt) int64_t host_decrypt(const uint8_t* p, uint32_t n);
HOST(secret_get) int64_t host_secret_get(const uint8_t* p, uint32_t n);
HOST(secret_set) int64_t host_secret_set(const uint8_t* p, uint32_t n);
HOST(device_key_public) int64_t host_device_key_public(void);
HOST(device_key_sign) int64_t host_device_key_sign(const uint8_t* p, uint32_t n);
HOST(device_key_delete) int64_t host_device_key_delete(void);
HOST(http_request) int64_t host_http_request(const uint8_t* p, uint32_t n);
HOST(http_request_binary) int64_t host_http_request_binary(const uint8_t* p, uint32_t n);
HOST(retry_sleep_ms) void host_retry_sleep_ms(uint32_t ms);
HOST(oauth_loopback_start) int64_t host_loopback_start(void);
HOST(oauth_loopback_start_on_port) int64_t host_loopback_start_on_port(uint32_t port);
HOST(oauth_open_browser) int64_t host_open_browser(const uint8_t* p, uint32_t n);
HOST(oauth_loopback_wait) int64_t host_loopback_wait(uint32_t seconds);

// Input shorter than four bytes counts as 0 and bytes past the fourth are ignored. WebAssembly
// memory is little-endian, so 2A 00 00 00 gives 42; memcpy lets the input sit at any alignment.
static uint32_t number(const uint8_t* input, uint32_t length) {
  uint32_t n = 0;
  if (length >= 4) memcpy(&n, input, 4);
  return n;
}

// The eight bytes of now_ms, little-endian.
EXPORT(now) int64_t now(void) {
  // Needed before malloc, since the host runs no set-up of its own. The plain forwarders below use
  // no heap and skip it.
  ready();
  int64_t value = host_now_ms();
  uint8_t* out = malloc(8);
  memcpy(out, &value, 8);
  // With out at 0x10000 the result is 0x0001000000000008.
  return (int64_t)(((uint64_t)(uintptr_t)out << 32) | 8);
}

// The trailing underscore keeps the C symbol apart from the C library's random; the exported name
// comes from the attribute alone.
EXPORT(random) int64_t random_(const uint8_t* p, uint32_t n) { return host_random_bytes(number(p, n)); }
EXPORT(encrypt) int64_t encrypt_(const uint8_t* p, uint32_t n) { return host_encrypt(p, n); }
EXPORT(decrypt) int64_t decrypt_(const uint8_t* p, uint32_t n) { return host_decrypt(p, n); }
EXPORT(secret_get) int64_t secret_get_(const uint8_t* p, uint32_t n) { return host_secret_get(p, n); }
EXPORT(secret_set) int64_t secret_set_(const uint8_t* p, uint32_t n) { return host_secret_set(p, n); }
EXPORT(key_public) int64_t key_public(void) { return host_device_key_public(); }
EXPORT(key_sign) int64_t key_sign(const uint8_t* p, uint32_t n) { return host_device_key_sign(p, n); }
EXPORT(key_delete) int64_t key_delete(void) { return host_device_key_delete(); }
EXPORT(http) int64_t http(const uint8_t* p, uint32_t n) { return host_http_request(p, n); }
EXPORT(http_binary) int64_t http_binary(const uint8_t* p, uint32_t n) { return host_http_request_binary(p, n); }
EXPORT(sleep) int64_t sleep_(const uint8_t* p, uint32_t n) {
  host_retry_sleep_ms(number(p, n));
  // The host's sleep has no reply, so this is an empty one: address 0, length 0.
  return 0;
}
EXPORT(start) int64_t start(void) { return host_loopback_start(); }
EXPORT(start_on_port) int64_t start_on_port(const uint8_t* p, uint32_t n) { return host_loopback_start_on_port(number(p, n)); }
EXPORT(open_browser) int64_t open_browser(const uint8_t* p, uint32_t n) { return host_open_browser(p, n); }
EXPORT(wait) int64_t wait_(const uint8_t* p, uint32_t n) { return host_loopback_wait(number(p, n)); }

// Input: an operation, the rounds, then the bytes the host function is
// given: one host function called again and again (each reply is freed), for
// the benchmark of what a whole budget buys.
enum {
  // The position is the number sent in the input, op_now being 0 and op_start_wait 13, so
  // inserting an entry renumbers those after it.
  op_now, op_random, op_encrypt, op_decrypt, op_secret_get, op_secret_set, op_key_public, op_key_sign, op_key_delete,
  op_http, op_http_binary, op_sleep, op_start, op_start_wait,
};
EXPORT(host_rounds) int64_t host_rounds(const uint8_t* p, uint32_t n) {
  ready();
  // The n >= 8 test also keeps n - 4 from wrapping. For example 1, 3, 32 as three 32-bit numbers
  // asks for 32 random bytes three times.
  uint32_t op = number(p, n), rounds = n >= 8 ? number(p + 4, n - 4) : 0;
  const uint8_t* argument = p + 8;
  uint32_t length = n > 8 ? n - 8 : 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    int64_t packed = 0;
    switch (op) {
      // The time is no address, so packed stays 0 and nothing is freed.
      case op_now: host_now_ms(); break;
      case op_random: packed = host_random_bytes(number(argument, length)); break;
      case op_encrypt: packed = host_encrypt(argument, length); break;
      case op_decrypt: packed = host_decrypt(argument, length); break;
      case op_secret_get: packed = host_secret_get(argument, length); break;
      case op_secret_set: packed = host_secret_set(argument, length); break;
      case op_key_public: packed = host_device_key_public(); break;
      case op_key_sign: packed = host_device_key_sign(argument, length); break;
      case op_key_delete: packed = host_device_key_delete(); break;
      case op_http: packed = host_http_request(argument, length); break;
      case op_http_binary: packed = host_http_request_binary(argument, length); break;
      case op_sleep: host_retry_sleep_ms(number(argument, length)); break;
      case op_start: packed = host_loopback_start(); break;
      // Takes op_start_wait and any larger number. The start's reply is freed at once, as packed
      // can hold only the wait's.
      default:
        free((void*)(uintptr_t)(uint32_t)((uint64_t)host_loopback_start() >> 32));
        packed = host_loopback_wait(number(argument, length));
        break;
    }
    // Going through uint64_t makes the shift unsigned; the high half is then the address to free.
    // Without this, replies would pile up in guest memory over many rounds.
    if (packed) free((void*)(uintptr_t)(uint32_t)((uint64_t)packed >> 32));
  }
  return 0;
}
