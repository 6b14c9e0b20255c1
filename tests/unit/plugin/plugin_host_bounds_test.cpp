// What the host does for a plugin that asks for all it can get through one
// kind of call, run through the real runtime (bounds.c, signed and
// installed): each row counts what the host did (processes, threads,
// descriptors, bytes, blocks and entries on disk, host memory, fuel) and
// holds it against the bound the plugin room's README states, or checks
// that the call is refused with a clear error.

#include "base/base64.hpp"
#include "core/background_threads.hpp"
#include "plugin/folder_listing.hpp"
#include "plugin/host_functions.hpp"
#include "plugin/oauth_loopback.hpp"
#include "plugin/wasi.hpp"

#include "disk_use.hpp"
#include "plugin_host_fixture.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace corvane;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t KiB = 1024, MiB = 1024 * 1024;

std::string words(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t value : values) out.append(reinterpret_cast<const char*>(&value), 4);
  return out;
}

std::string fuel_failure(std::string_view export_name) {
  return "error: " + std::string(export_name) + " failed: " + std::string(plugin::fuel_exhausted_text);
}

// The first count of an answer such as "12 …".
std::uint64_t count_of(const std::string& answer) { return std::stoull(answer); }

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The peak of this process's resident memory since the last reset, in bytes.
std::uint64_t resident_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int port_of(const std::string& start_reply) {
  auto colon = start_reply.rfind(':');
  return std::stoi(start_reply.substr(colon + 1));
}

std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class PluginHostBounds : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    install("bounds");
    plugin = start("bounds");
    ASSERT_TRUE(plugin);
    data = host->plugins_folder / "bounds" / "data";
  }

  // The answer of the export and the fuel it was charged, from a full budget.
  std::string charged(const std::string& name, std::string_view input, std::int64_t& spent) {
    plugin->state().fuel = plugin::plugin_fuel_budget;
    std::string answer = call(*plugin, name, input);
    spent = plugin::plugin_fuel_budget - plugin->fuel_left();
    return answer;
  }
  std::string from_full_budget(const std::string& name, std::string_view input) {
    std::int64_t spent = 0;
    return charged(name, input, spent);
  }
  std::uint32_t open(const std::string& path) {
    plugin->state().fuel = plugin::plugin_fuel_budget;
    std::string answer = call(*plugin, "open_path", path);
    EXPECT_TRUE(!answer.empty() && std::isdigit(static_cast<unsigned char>(answer[0]))) << path << ": " << answer;
    return static_cast<std::uint32_t>(std::strtoul(answer.c_str(), nullptr, 10));
  }

  std::unique_ptr<plugin::PluginInstance> plugin;
  fs::path data;
};

// A stand-in `xdg-open` first on the search path: it notes its pid and
// whether it was handed the descriptor `marker`, then, while the fifo
// `hold` exists, waits for a line on it.
class StandInOpener {
 public:
  static constexpr int marker = 200;

  explicit StandInOpener(const fs::path& folder) : folder_(folder) {
    EXPECT_EQ(::mkfifo(hold().c_str(), 0600), 0);
    auto script = folder / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "given=clean\n"
                          << "if [ -e /proc/$$/fd/" << marker << " ]; then given=leaked; fi\n"
                          << "for fd in 0 1; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || given=leaked; done\n"
                          << "echo \"$$ $given\" >> '" << log().string() << "'\n"
                          << "if [ -p '" << hold().string() << "' ]; then read line < '" << hold().string() << "'; fi\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Lets the held openers go, and every later one run through.
  void release() {
    fs::path fifo = hold();
    fs::path renamed = folder_ / "released";
    fs::rename(fifo, renamed);
    int fd = ::open(renamed.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  // One line per opener started: "<pid> leaked|clean".
  std::vector<std::string> started() const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path hold() const { return folder_ / "hold"; }
  fs::path log() const { return folder_ / "started"; }
  fs::path folder_;
  std::string old_path_;
};

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(10ms);
}

}  // namespace

// Two thousand openings, each on a listener of its own, start one process
// and one thread while that one runs; one listener opens one browser; an
// opening pays for a tenth of a budget, so a use opens at most ten however
// fast the openers end. The opener is handed the program's error stream only:
// its input and output, the headless runner's protocol, are /dev/null.
TEST_F(PluginHostBounds, OpeningTheBrowserStartsOneProcessAtATimeAndIsPaidFor) {
  TempDir bin;
  StandInOpener opener(bin.path());
  int marker = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(marker, StandInOpener::marker), StandInOpener::marker);
  ::close(marker);
  BackgroundThreads threads;
  plugin::set_browser_opener(plugin::desktop_browser_opener(threads));
  const std::string url = "https://api.test/authorize";
  const std::string busy = "failed to open browser: " + std::string(plugin::browser_still_opening);

  std::string answer = from_full_budget("browser_rounds", words({2000, 1}) + url);
  EXPECT_EQ(answer, R"(1 {"error":")" + busy + R"(","ok":false})");
  wait_until([&] { return !opener.started().empty(); });
  EXPECT_EQ(threads.running(), std::vector<std::string>{"browser opener"});
  opener.release();
  wait_until([&] { return threads.running().empty(); });
  EXPECT_EQ(opener.started().size(), 1u);

  std::int64_t spent = 0;
  answer = charged("browser_rounds", words({2, 0}) + url, spent);
  EXPECT_EQ(answer, R"(1 {"error":"a browser was already opened for this loopback listener","ok":false})");
  EXPECT_GE(spent, static_cast<std::int64_t>(plugin::browser_open_fuel));
  wait_until([&] { return threads.running().empty(); });

  answer = from_full_budget("browser_rounds", words({2000, 1}) + url);
  wait_until([&] { return threads.running().empty(); });
  auto lines = opener.started();
  EXPECT_LE(lines.size(), 2u + plugin::plugin_fuel_budget / plugin::browser_open_fuel) << answer;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return !line.ends_with(" clean"); }), 0)
      << "an opener was handed a descriptor of the program";
  ::close(StandInOpener::marker);
  plugin::set_browser_opener(nullptr);
}

// However many waits a use makes, together they hold its caller no longer
// than its sleep limit; a connection the wait handles is paid by its bytes.
TEST_F(PluginHostBounds, LoopbackWaitsShareTheSleepLimitAndPayForConnections) {
  // Only a host that lets every wait run its 300 s meets this guard: it ends
  // the waits, and the answer says they were cancelled.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, 30s, [&] { return done; })) plugin::cancel_oauth_wait();
  });
  plugin->state().sleep_left = 300ms;
  std::string answer = call(*plugin, "wait_rounds", words({300, 5}));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  guard.join();
  EXPECT_EQ(answer, "5 5") << "every wait ends by time-out once the sleep limit is spent";
  EXPECT_EQ(plugin->state().sleep_left, 0ms);

  plugin->state().sleep_left = plugin::plugin_sleep_limit;
  int port = port_of(call0(*plugin, "start"));
  const std::string long_line = "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n";
  auto browser = std::async(std::launch::async, [&] {
    std::string refused = exchange(port, long_line);
    return std::make_pair(refused, exchange(port, "GET /callback?code=1 HTTP/1.1\r\n\r\n"));
  });
  std::int64_t spent = 0;
  EXPECT_EQ(charged("wait", words({20}), spent), R"({"ok":true,"query":"code=1"})");
  auto [refused, completed] = browser.get();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404 Not Found")) << refused;
  EXPECT_GE(static_cast<std::uint64_t>(spent), long_line.size() + completed.size() + 2 * plugin::host_call_base_fuel);
}

// A read that makes the host read the folder again from the system pays for
// the batch it reads, however small the guest's buffer: a whole budget of
// such reads makes the host read no more than the budget in entry bytes.
TEST_F(PluginHostBounds, AFolderListingPaysForWhatTheHostReads) {
  for (int i = 0; i < 1000; ++i) write_text(data / "folder" / fmt::format("entry-{:04}", i), "");
  std::uint32_t folder = open("folder/");
  std::string answer = from_full_budget("readdir_rounds", words({folder, 0, 1, 1'000'000}));
  EXPECT_EQ(answer, fuel_failure("readdir_rounds"));
  std::uint64_t rounds = 100;
  std::int64_t spent = 0;
  EXPECT_EQ(charged("readdir_rounds", words({folder, 0, 1, static_cast<std::uint32_t>(rounds)}), spent), "100");
  EXPECT_GE(static_cast<std::uint64_t>(spent), rounds * plugin::FolderListing::batch_bytes);
}

// Sparse writes and reservations of one byte every 4 KiB, folders, files and
// links made until the budget ends: what the use took on disk stays within
// its budget in bytes, and the entries within budget / 16 KiB.
TEST_F(PluginHostBounds, DiskBlocksAndEntriesStayWithinTheBudget) {
  for (const char* folder : {"0", "1", "2"}) fs::create_directories(data / folder);
  write_text(data / "target", "t");
  // What the last call may take beyond what it had paid for.
  constexpr std::uint64_t last_call = 64 * KiB;
  struct Row {
    const char* what;
    std::function<std::string()> run;
  } rows[] = {
      {"1-byte fd_pwrite every 4 KiB", [&] { return from_full_budget("sparse_rounds", words({open("pwritten"), 4096, 1'000'000, 0})); }},
      {"1-byte fd_allocate every 4 KiB", [&] { return from_full_budget("sparse_rounds", words({open("reserved"), 4096, 1'000'000, 1})); }},
      {"path_create_directory", [&] { return from_full_budget("entry_rounds", words({0, 1'000'000})); }},
      {"path_open creating files", [&] { return from_full_budget("entry_rounds", words({1, 1'000'000})); }},
      {"path_link", [&] { return from_full_budget("entry_rounds", words({2, 1'000'000})); }},
  };
  for (const Row& row : rows) {
    DiskUse before = disk_use(data);
    std::string answer = row.run();
    DiskUse after = disk_use(data);
    EXPECT_TRUE(answer.starts_with("error: ") && answer.ends_with(plugin::fuel_exhausted_text)) << row.what << ": " << answer;
    EXPECT_LE(after.bytes - before.bytes, static_cast<std::uint64_t>(plugin::plugin_fuel_budget) + last_call) << row.what;
    EXPECT_LE(after.entries - before.entries, 1 + plugin::plugin_fuel_budget / plugin::disk_entry_fuel) << row.what;
  }
}

// Files and folders held open, each folder listed: the instance's host
// descriptors stay within its table, and the open past it answers EMFILE.
TEST_F(PluginHostBounds, AnInstanceHoldsABoundedNumberOfDescriptors) {
  write_text(data / "file", "f");
  for (int i = 0; i < 3; ++i) write_text(data / "folder" / std::to_string(i), "");
  std::size_t before = open_descriptors();
  std::string answer = call(*plugin, "hold_descriptors", words({10'000}));
  std::size_t held = open_descriptors() - before;
  constexpr std::string_view too_many_files = " 33";
  EXPECT_TRUE(answer.ends_with(too_many_files)) << answer;
  EXPECT_GT(count_of(answer), 200u) << answer;
  EXPECT_LE(held, plugin::max_wasi_descriptors) << answer;
}

// Encryption pays for the bytes it reads and writes; an input whose reply
// could not cross back is refused before the host copies or seals any of it.
TEST_F(PluginHostBounds, EncryptionPaysForWhatItCopies) {
  std::int64_t spent = 0;
  EXPECT_EQ(charged("encrypt_size", words({MiB}), spent), std::to_string(MiB + 28));
  EXPECT_GE(static_cast<std::uint64_t>(spent), 2u * MiB);

  const std::uint32_t too_large = 64 * MiB - 27;
  const std::string refused = "error: encrypt_size failed: plugin I/O exceeds the 64 MiB limit";
  EXPECT_EQ(from_full_budget("encrypt_size", words({too_large})), refused);
  // The second call reuses the guest's buffer: the peak it adds is the host's.
  reset_resident_peak();
  std::uint64_t resident = resident_peak();
  EXPECT_EQ(charged("encrypt_size", words({too_large}), spent), refused);
  EXPECT_LT(resident_peak() - resident, std::uint64_t{16} * MiB);
  EXPECT_LT(spent, std::int64_t{too_large}) << "the refused bytes are not paid for";
}

// Secrets a plugin stores are remembered up to 1 MiB, the oldest forgotten
// first, and a large one not at all: taken out of the keychain behind the
// host's back, only what the cache kept still reads back.
TEST_F(PluginHostBounds, TheSecretCacheKeepsLittleAndForgetsTheOldest) {
  constexpr std::uint32_t count = 200, size = 8 * KiB;
  EXPECT_EQ(call(*plugin, "secret_rounds", words({count, size})), std::to_string(count));
  auto forget_stored = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(keychain->remove("app.corvane.plugin-secrets", fmt::format("bounds:k{}", i)));
  };
  forget_stored(count);
  std::uint64_t kept = count_of(call(*plugin, "secret_reads", words({count})));
  EXPECT_GT(kept, 0u) << "the most recent are remembered";
  EXPECT_LE(kept * size, std::uint64_t{MiB});

  EXPECT_EQ(call(*plugin, "secret_rounds", words({1, MiB})), "1");
  forget_stored(1);
  EXPECT_EQ(call(*plugin, "secret_reads", words({1})), "0");
}

// The key derived from a seed is kept, but only for that seed: one replaced
// in the keychain signs with the new key from the next call on.
TEST_F(PluginHostBounds, SigningUsesTheKeyOfTheSeedStoredNow) {
  auto verifies = [](const std::string& reply, const std::string& seed_text) {
    auto parsed = nlohmann::json::parse(reply);
    auto signature = base::base64_decode(parsed["signature"].get<std::string>());
    auto seed = base::base64_decode(seed_text);
    if (!signature || !seed) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::string message = "m";
    return key && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  };
  auto seed = [&] { return keychain->get("app.corvane.plugin-device-keys", "bounds").value().value_or(""); };
  std::string first = call(*plugin, "sign_rounds", words({50}) + "m");
  std::string first_seed = seed();
  EXPECT_TRUE(verifies(first, first_seed)) << first;
  std::array<std::uint8_t, 32> other{};
  other.fill(7);
  ASSERT_TRUE(keychain->set("app.corvane.plugin-device-keys", "bounds", base::base64_encode(other)));
  std::string second = call(*plugin, "sign_rounds", words({1}) + "m");
  EXPECT_TRUE(verifies(second, base::base64_encode(other))) << second;
  EXPECT_FALSE(verifies(second, first_seed));
}
