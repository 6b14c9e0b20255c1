/*
 * Finds or makes temporary folders and paths, and moves finished files over their targets. Names
 * combine the process id with a number from a generator that each thread seeds once for itself.
 * place_file does the move and tells which step failed; replace_file adds the wording from
 * placement_error.
 */
#include "core/temp_folders.hpp"

#include "base/errno_text.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace fs = std::filesystem;

namespace {

std::mt19937_64 seeded_generator() {
  std::array<std::uint32_t, 8> seed{};
  auto* bytes = reinterpret_cast<char*>(seed.data());
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    // The call may fill only part of the buffer or be interrupted by a signal, so the loop goes on
    // from the bytes already filled until all 32 are there.
    ssize_t got = ::getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < sizeof seed) {
    // No kernel randomness: names stay unique through the process id and
    // the exclusive creation; the seed only spreads them.
    seed[0] ^= static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Mixed in with XOR so that any kernel bytes already received still count; the thread id
    // separates threads that seed at the same clock reading.
    seed[1] ^= static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937_64(sequence);
}

std::uint64_t random_u64() {
  // One generator per thread needs no lock, and the seeding cost is paid once.
  thread_local std::mt19937_64 generator = seeded_generator();
  return generator();
}

}  // namespace

std::expected<fs::path, std::error_code> system_temp_folder() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return folder;
}

ErrorOr<fs::path> create_temp_folder(std::string_view prefix) {
  auto temp = system_temp_folder();
  if (!temp) return fail(codes::temp_path_invalid, fmt::format("failed to create a temp folder: {}", temp.error().message()));
  // Prefix "restore", process 4321 and random value 255 give
  // "corvane-restore-4321-00000000000000ff".
  const fs::path folder = *temp / fmt::format("corvane-{}-{}-{:016x}", prefix, ::getpid(), random_u64());
  // mkdir itself rather than create_directory, which reports an existing
  // folder as success: a name that is taken must fail, never be shared.
  if (::mkdir(folder.c_str(), 0777) != 0)
    return fail(codes::temp_path_invalid, fmt::format("failed to create a temp folder: {}", base::errno_text()));
  return folder;
}

ErrorOr<fs::path> project_temp_folder(const fs::path& project) {
  const fs::path folder = project / ".corvane" / "tmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(codes::write_failed, fmt::format("cannot create a temp folder: {}", ec.message()));
  // Each draw is cut to its low 32 bits, and the two halves print as 8 digits each, 16 together.
  const auto high = static_cast<std::uint32_t>(random_u64());
  const auto low = static_cast<std::uint32_t>(random_u64());
  return folder / fmt::format("{}-{:08x}{:08x}.tmp", ::getpid(), high, low);
}

FilePlacement place_file(const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  // A bare file name has an empty parent path, and there is no folder to create for it. When
  // creating fails, the temporary file stays where it is, unlike after a failed rename.
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return {FilePlacement::Stage::Folder, ec};
  }
  // Replaces an existing target in one step, but cannot cross file systems: the temporary file has
  // to be on the same one as the target.
  fs::rename(temporary, target, ec);
  if (ec) {
    // A separate error code, so that the removal does not overwrite the rename's error.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return {FilePlacement::Stage::Rename, ec};
  }
  return {};
}

Error placement_error(const FilePlacement& placed) {
  // Meant for failed placements only. The stage is Rename by default, so a successful one would be
  // worded as a failed replacement; replace_file checks the error first.
  if (placed.stage == FilePlacement::Stage::Folder)
    return Error(codes::write_failed, fmt::format("cannot create the folder: {}", placed.error.message()));
  return Error(codes::write_failed,
                    fmt::format("cannot replace the file (it may be open in another app): {}", placed.error.message()));
}

ErrorOr<> replace_file(const fs::path& temporary, const fs::path& target) {
  const FilePlacement placed = place_file(temporary, target);
  if (!placed.error) return {};
  return fail(placement_error(placed));
}

}  // namespace corvane
