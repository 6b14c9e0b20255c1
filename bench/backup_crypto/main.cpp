// Seal and open throughput of backup_crypto, as a ratio to what OpenSSL's
// own benchmark reaches for AES-256-GCM on the same machine and buffer size.

#include "backup_crypto.hpp"

#include <chrono>
#include <cstdio>
#include <string>

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double seconds_per_case = 2.0;

template <typename Step>
double bytes_per_second(std::size_t size, Step step) {
  std::size_t rounds = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) step();
    rounds += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds_per_case);
  return static_cast<double>(rounds * size) / elapsed;
}

// The last figure of `openssl speed` is in thousands of bytes per second.
double openssl_bytes_per_second(std::size_t size) {
  std::string command = "openssl speed -evp aes-256-gcm -seconds 2 -bytes " + std::to_string(size) + " 2>/dev/null";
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

}  // namespace

int main() {
  BackupKey key{};
  if (!fill_random(key)) return 1;
  std::printf("%-10s %14s %14s %14s %8s %8s\n", "buffer", "openssl MB/s", "seal MB/s", "open MB/s", "seal", "open");
  for (std::size_t size : {std::size_t{16384}, std::size_t{1} << 20}) {
    Bytes plaintext(size, 0x5a);
    Bytes sealed = seal(plaintext, key).value();
    double sealing = bytes_per_second(size, [&] { (void)seal(plaintext, key); });
    double opening = bytes_per_second(size, [&] { (void)open_sealed(sealed, key); });
    double reference = openssl_bytes_per_second(size);
    std::printf("%-10zu %14.1f %14.1f %14.1f %8.3f %8.3f\n", size, reference / 1e6, sealing / 1e6, opening / 1e6,
                reference > 0 ? sealing / reference : 0.0, reference > 0 ? opening / reference : 0.0);
  }
  std::printf("ratios are seal or open throughput divided by openssl's; the aim is at least 0.9\n");
  return 0;
}
