// A plugin ZIP as a person picks it: its entries, sizes and signature are
// read before anything is trusted.
#include "fuzz_support.hpp"

#include "plugin/plugin_zip.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// The public half of the pair tests/fuzz/make_seeds.sh signed the seed ZIPs
// with; its private half was thrown away.
constexpr std::string_view seed_public_key = CORVANE_FUZZ_SEED_PUBLIC_KEY;

const fs::path& zip_path() {
  static const fs::path path = fs::temp_directory_path() / ("corvane-zip-fuzz-" + std::to_string(getpid()) + ".zip");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(zip_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(out.good(), "the input ZIP can be written");
  }
  VerifiedZips verified;
  auto folder = verify_plugin_zip(zip_path(), verified, seed_public_key);
  if (folder) {
    fuzz::require(fs::is_regular_file(fs::path(*folder) / "plugin.toml"), "a verified ZIP unpacks plugin.toml");
    cleanup_plugin_zip_temp(*folder, verified);
    fuzz::require(!fs::exists(*folder), "clean-up removes the unpacked folder");
  }
  fs::remove(zip_path());
  return 0;
}
