// Seal and open throughput of backup_crypto, as a ratio to what OpenSSL's
// own benchmark reaches for AES-256-GCM on the same machine and buffer size.
// Both forms are measured: into a buffer kept across calls (the form of the
// backup writers, which seal chunk after chunk) and into a new buffer per call.
// `openssl speed` divides by the CPU time it used, not by the wall-clock time,
// so these figures do too: on a busy machine wall-clock time also counts the
// time other processes held the processor. For the same reason every figure is
// the best of a few interleaved rounds.

#include "backup_key/backup_crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

using namespace corvane;

namespace {

constexpr double seconds_per_case = 0.5;
constexpr int rounds = 4;

// User and system time of this thread: a fresh buffer's page faults count.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename Step>
double bytes_per_second(std::size_t size, Step step) {
  std::size_t calls = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) step();
    calls += 16;
    elapsed = cpu_seconds() - start;
  } while (elapsed < seconds_per_case);
  return static_cast<double>(calls * size) / elapsed;
}

// The last figure of `openssl speed` is in thousands of bytes per second.
double openssl_bytes_per_second(std::size_t size) {
  std::string command = "openssl speed -evp aes-256-gcm -seconds 1 -bytes " + std::to_string(size) + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  std::string last;
  while (std::fgets(line, sizeof line, pipe))
    if (std::string(line).starts_with("aes-256-gcm") || std::string(line).starts_with("AES-256-GCM")) last = line;
  ::pclose(pipe);
  auto k = last.rfind('k');
  auto space = last.rfind(' ', k);
  if (k == std::string::npos || space == std::string::npos) return 0;
  return std::stod(last.substr(space + 1, k - space - 1)) * 1000.0;
}

struct Best {
  double reference = 0, seal_kept = 0, open_kept = 0, seal_new = 0, open_new = 0;
};

Best measure(std::size_t size, const BackupKey& key) {
  Bytes plaintext(size, 0x5a);
  Bytes sealed = seal(plaintext, key).value();
  Bytes sealed_out, opened_out;
  Best best;
  auto keep_best = [](double& slot, double value) { slot = std::max(slot, value); };
  for (int round = 0; round < rounds; ++round) {
    keep_best(best.reference, openssl_bytes_per_second(size));
    keep_best(best.seal_kept, bytes_per_second(size, [&] { (void)seal(plaintext, key, sealed_out); }));
    keep_best(best.open_kept, bytes_per_second(size, [&] { (void)open_sealed(sealed, key, opened_out); }));
    keep_best(best.seal_new, bytes_per_second(size, [&] { (void)seal(plaintext, key); }));
    keep_best(best.open_new, bytes_per_second(size, [&] { (void)open_sealed(sealed, key); }));
  }
  return best;
}

void print_row(std::size_t size, const char* form, double reference, double sealing, double opening) {
  std::printf("%-10zu %-12s %14.1f %14.1f %14.1f %8.3f %8.3f\n", size, form, reference / 1e6, sealing / 1e6,
              opening / 1e6, reference > 0 ? sealing / reference : 0.0, reference > 0 ? opening / reference : 0.0);
}

}  // namespace

int main() {
  BackupKey key{};
  if (!fill_random(key)) return 1;
  std::printf("%-10s %-12s %14s %14s %14s %8s %8s\n", "buffer", "output", "openssl MB/s", "seal MB/s", "open MB/s", "seal",
              "open");
  for (std::size_t size : {std::size_t{16384}, std::size_t{1} << 20}) {
    Best best = measure(size, key);
    print_row(size, "kept", best.reference, best.seal_kept, best.open_kept);
    print_row(size, "new per call", best.reference, best.seal_new, best.open_new);
  }
  std::printf("ratios are seal or open throughput divided by openssl's, best of %d rounds; the aim is at least 0.9\n",
              rounds);
  return 0;
}
