// What preview 1 calls cost a plugin's budget, and the calls that move bytes,
// list entries or hold the host while the budget lasts (wasi_calls.c asks for
// far more than it needs, in tight loops).

#include "plugin/call.hpp"
#include "plugin/host_functions.hpp"
#include "plugin/runtime.hpp"
#include "plugin/wasi.hpp"

#include "plugin_test_support.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

using namespace corvane;
using namespace corvane::plugin;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

enum Op : std::uint32_t { op_write, op_pwrite, op_read, op_pread };
constexpr std::uint32_t stdout_fd = 1;
constexpr std::uint32_t KiB = 1024, MiB = 1024 * 1024;

// Errnos of preview 1.
constexpr std::string_view ok = "0", bad_fd = "8", exists = "20", file_too_big = "22", invalid = "28", is_dir = "31",
                           name_too_long = "37", not_dir = "54", not_socket = "57";

Bytes words(std::initializer_list<std::uint64_t> values) {
  Bytes out;
  for (std::uint64_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

Bytes bytes_of(std::string_view text) {
  auto bytes = as_bytes(text);
  return Bytes(bytes.begin(), bytes.end());
}

std::string out_text(const ErrorOr<Bytes>& out) { return out ? std::string(as_text(*out)) : "error: " + out.error().text(); }

// The host's standard output goes to /dev/null while this lives, since the
// plugin's standard output is the host's own.
class SilencedStdout {
 public:
  SilencedStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class PluginWasiBudget : public ::testing::Test {
 protected:
  TempDir work;
  fs::path data = work / "plugin" / "data";
  std::unique_ptr<PluginInstance> plugin;

  void SetUp() override {
    PermissionsSection permissions;
    permissions.filesystem = "read_write";
    auto wasi = build_plugin_wasi_context(work / "plugin", permissions, std::nullopt);
    ASSERT_TRUE(wasi) << wasi.error();
    auto module = compile_module(test_module("wasi_calls.wasm"));
    ASSERT_TRUE(module) << module.error();
    auto made = instantiate_plugin(**module, std::move(*wasi), InstanceOptions{"p", permissions});
    ASSERT_TRUE(made) << made.error();
    plugin = std::move(*made);
  }

  std::string call(const std::string& name, const Bytes& input) { return out_text(call_plugin_bytes(*plugin, name, input)); }
  std::string call(const std::string& name, std::string_view input) { return call(name, bytes_of(input)); }
  // A count the guest keeps; the budget is refilled first, as the call that
  // counted may have spent it.
  std::uint64_t counter(const std::string& name) {
    plugin->state().fuel = plugin_fuel_budget;
    return std::stoull(out_text(call_plugin_export(*plugin, name)));
  }
  std::uint32_t open_file(const std::string& name) { return std::stoul(call("open_data_file", "/data/" + name)); }
  std::uint32_t open_folder(const std::string& name) { return std::stoul(call("open_folder", "/data/" + name)); }
  std::int64_t spent_by(const std::string& name, const Bytes& input, std::string& answer) {
    std::int64_t before = plugin->fuel_left();
    answer = call(name, input);
    return before - plugin->fuel_left();
  }
};

std::string fuel_failure(std::string_view export_name) {
  return "error: " + std::string(export_name) + " failed: " + std::string(fuel_exhausted_text);
}

void make_entries(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) write_text(folder / ("entry-" + std::to_string(i)), "");
}

}  // namespace

// Each loop asks for far more than a small budget pays for: it ends by
// running out of fuel, having moved no more bytes than the budget held, and
// long before its last round.
TEST_F(PluginWasiBudget, CallsThatMoveBytesOrHoldTheHostEndWithTheBudget) {
  SilencedStdout silenced;
  write_bytes(data / "full", Bytes(MiB, 'r'));
  std::uint32_t full = open_file("full");
  std::uint32_t written = open_file("written");
  make_entries(data / "folder", 500);
  std::uint32_t folder = open_folder("folder");
  struct Case {
    const char* what;
    std::string export_name;
    Bytes input;
    std::uint64_t rounds;
  } cases[] = {
      {"random_get of 1 MiB", "random_rounds", words({MiB, 64}), 64},
      {"fd_write to stdout, 64 x 64 KiB", "vectors", words({op_write, stdout_fd, 64, 64 * KiB, 64}), 64},
      {"fd_write of 1024 empty iovecs", "vectors", words({op_write, stdout_fd, 1024, 0, 2000}), 2000},
      {"fd_pwrite, 16 x 64 KiB", "vectors", words({op_pwrite, written, 16, 64 * KiB, 64}), 64},
      {"fd_read, 16 x 64 KiB", "vectors", words({op_read, full, 16, 64 * KiB, 64}), 64},
      {"fd_pread, 16 x 64 KiB", "vectors", words({op_pread, full, 16, 64 * KiB, 64}), 64},
      {"fd_readdir to the last of 500 entries", "readdir_rounds", words({folder, 499, 0, 4096, 2000}), 2000},
      {"path_filestat_get of a 4000-byte path", "long_path", words({4000, 2000}), 2000},
      {"fd_sync", "sync_rounds", words({written, 200}), 200},
  };
  constexpr std::int64_t budget = 4'000'000;
  for (const Case& c : cases) {
    std::uint64_t moved_before = counter("moved_bytes"), calls_before = counter("calls");
    plugin->state().fuel = budget;
    EXPECT_EQ(call(c.export_name, c.input), fuel_failure(c.export_name)) << c.what;
    EXPECT_LE(counter("moved_bytes") - moved_before, static_cast<std::uint64_t>(budget)) << c.what;
    EXPECT_LT(counter("calls") - calls_before, c.rounds) << c.what;
  }
  EXPECT_LE(fs::file_size(data / "written"), static_cast<std::uintmax_t>(MiB));
}

// One call is cut to what the budget left can pay for; reserving or growing
// a file is paid by length before the host does any of it.
TEST_F(PluginWasiBudget, NoCallWritesOrReservesMoreThanTheBudgetLeft) {
  std::uint32_t file = open_file("file");
  plugin->state().fuel = 1'000'000;
  EXPECT_EQ(call("vectors", words({op_pwrite, file, 64, MiB, 2})), fuel_failure("vectors"));
  EXPECT_LE(fs::file_size(data / "file"), 1'000'000u);
  EXPECT_GT(fs::file_size(data / "file"), 0u);

  constexpr std::uint64_t two_gib = std::uint64_t{2} << 30;
  plugin->state().fuel = plugin_fuel_budget;
  EXPECT_EQ(call("allocate", words({file, 0, 0, two_gib & 0xffffffff, two_gib >> 32})), fuel_failure("allocate"));
  plugin->state().fuel = plugin_fuel_budget;
  EXPECT_EQ(call("set_size", words({file, two_gib & 0xffffffff, two_gib >> 32})), fuel_failure("set_size"));
  EXPECT_LE(fs::file_size(data / "file"), 1'000'000u);

  // Ranges the system cannot take never reach it.
  struct Range {
    std::uint64_t offset, length;
    std::string_view answer;
  } ranges[] = {
      {0, 0, invalid},
      {std::uint64_t{1} << 63, 1, invalid},
      {0, ~std::uint64_t{0}, invalid},
      {std::uint64_t{1} << 62, std::uint64_t{3} << 61, file_too_big},
      {0, 4096, ok},
  };
  for (const Range& r : ranges) {
    plugin->state().fuel = plugin_fuel_budget;
    EXPECT_EQ(call("allocate", words({file, r.offset & 0xffffffff, r.offset >> 32, r.length & 0xffffffff, r.length >> 32})),
              r.answer)
        << r.offset << " + " << r.length;
  }
}

// Lists and paths longer than the host takes are refused as such before any
// of them is read: a list or a path far past the end of memory is not a
// fault but too long.
TEST_F(PluginWasiBudget, LongListsAndPathsAreRefusedBeforeTheyAreRead) {
  SilencedStdout silenced;
  EXPECT_EQ(call("vectors", words({op_write, stdout_fd, 0x7fffffff, 0, 1})), invalid);
  EXPECT_EQ(call("vectors", words({op_write, stdout_fd, 1025, 0, 1})), invalid);
  EXPECT_EQ(call("vectors", words({op_write, stdout_fd, 1024, 1, 1})), ok);
  EXPECT_EQ(call("long_path", words({200'000'000, 1})), name_too_long);
  EXPECT_EQ(call("long_path", words({4096, 1})), name_too_long);
}

// What an ordinary plugin does costs about what it moves: a read with a large
// buffer pays for the bytes read, not for the buffer, and a folder listed
// from start to end pays about once per entry.
TEST_F(PluginWasiBudget, OrdinaryReadsAndListingsPayForWhatTheyMove) {
  write_text(data / "small", std::string(100, 's'));
  std::uint32_t small = open_file("small");
  std::string answer;
  std::int64_t large_buffer = spent_by("vectors", words({op_pread, small, 1, 16 * MiB, 1}), answer);
  EXPECT_EQ(answer, ok);
  EXPECT_EQ(counter("moved_bytes"), 100u);
  std::int64_t small_buffer = spent_by("vectors", words({op_pread, small, 1, 128, 1}), answer);
  EXPECT_LT(large_buffer - small_buffer, 10'000) << "a 16 MiB buffer costs " << large_buffer;

  // Listed through the C library, which reads on from each call's last
  // cookie: every entry once, and four times the entries cost about four
  // times as much (reading again from the start at each of the buffer's
  // refills would cost about eight times as much here).
  auto list = [&](const std::string& folder, int entries) {
    make_entries(data / folder, entries);
    std::int64_t spent = spent_by("list", bytes_of("/data/" + folder), answer);
    std::set<std::string> names;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(names.insert(line).second) << line << " twice";
    EXPECT_EQ(names.size(), static_cast<std::size_t>(entries + 2)) << folder;  // "." and ".." too
    EXPECT_TRUE(names.count("entry-0") && names.count("entry-" + std::to_string(entries - 1))) << folder;
    return spent;
  };
  std::int64_t thousand = list("thousand", 1000);
  std::int64_t four_thousand = list("four-thousand", 4000);
  EXPECT_LT(four_thousand, 5 * thousand) << thousand << " for 1000 entries, " << four_thousand << " for 4000";
}

// A path ending in a slash names a folder: on anything else the call answers
// ENOTDIR and changes nothing (a link counts as no folder: none is followed).
TEST_F(PluginWasiBudget, ATrailingSlashOnWhatIsNoFolderIsNotADirectory) {
  struct Case {
    std::string_view call;
    std::string_view answer;
    bool file_stays = true;
  } cases[] = {
      {"unlink file/", not_dir},         {"unlink link/", not_dir},
      {"unlink dir/", is_dir},           {"rmdir file/", not_dir},
      {"rename file/ moved", not_dir},   {"rename file moved/", not_dir},
      {"rename dir file/", not_dir},     {"link file/ other", not_dir},
      {"link file other/", not_dir},     {"stat file/", not_dir},
      {"set_times file/ 0", not_dir},    {"mkdir file/", exists},
      {"stat dir/", ok},                 {"rename dir/ moved/", ok},
      {"unlink file", ok, false},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(data)) fs::remove_all(entry.path());  // the mount stays
    write_text(data / "file", "kept");
    fs::create_directories(data / "dir");
    fs::create_symlink("file", data / "link");
    EXPECT_EQ(call("path_call", c.call), c.answer) << c.call;
    EXPECT_EQ(fs::exists(data / "file"), c.file_stays) << c.call;
    EXPECT_TRUE(fs::is_symlink(data / "link")) << c.call;
    EXPECT_FALSE(fs::exists(data / "moved") && !fs::is_directory(data / "moved")) << c.call;
    EXPECT_FALSE(fs::exists(data / "other")) << c.call;
  }
}

// No descriptor is a socket; a time both set and set to now is invalid.
TEST_F(PluginWasiBudget, SocketCallsOnOtherDescriptorsAndContradictoryTimeFlags) {
  std::string both = std::string(not_socket) + " " + std::string(not_socket);
  EXPECT_EQ(call("socket_calls", words({stdout_fd})), both);
  EXPECT_EQ(call("socket_calls", words({3})), both);
  EXPECT_EQ(call("socket_calls", words({99})), std::string(bad_fd) + " " + std::string(bad_fd));

  write_text(data / "file", "x");
  std::uint32_t file = open_file("file");
  struct Case {
    std::uint32_t flags;
    std::string_view answer;
  } cases[] = {
      {1 | 2, invalid}, {4 | 8, invalid}, {1 | 2 | 4, invalid}, {15, invalid},
      {2 | 8, ok},      {1 | 4, ok},      {1 | 8, ok},         {0, ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("path_call", "set_times file " + std::to_string(c.flags)), c.answer) << c.flags;
    EXPECT_EQ(call("fd_set_times", words({file, c.flags})), c.answer) << c.flags;
  }
  // The flags that pass do what they say: a value (0 here), then now.
  auto modified = [&] {
    struct stat s{};
    EXPECT_EQ(::stat((data / "file").c_str(), &s), 0);
    return s.st_mtim.tv_sec;
  };
  EXPECT_EQ(call("path_call", "set_times file 5"), ok);
  EXPECT_EQ(modified(), 0);
  EXPECT_EQ(call("path_call", "set_times file 10"), ok);
  EXPECT_GT(modified(), 0);
}
