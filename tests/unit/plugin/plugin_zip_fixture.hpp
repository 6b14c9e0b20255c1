#pragma once
// A work folder with its own system temporary folder, a plugin signed with
// the build's test key as bundleseal packs it, and verification against the
// trusted key.

#include "plugin/plugin_zip.hpp"
#include "plugin/trusted_key.hpp"

#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testkit {

class PluginZip : public ::testing::Test {
 protected:
  TempDir work;
  VerifiedZips verified;
  void SetUp() override {
    std::filesystem::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // A freshly signed plugin folder and its ZIP, as bundleseal writes them.
  std::filesystem::path signed_zip(const std::string& name = "p") {
    make_signed_plugin(work / name, manifest_text(name, "1.0.0"), plugin::Bytes{0, 'a', 's', 'm', 1, 0, 0, 0},
                       work / (name + ".zip"));
    return work / (name + ".zip");
  }
  std::vector<std::pair<std::string, std::string>> entries_of(const std::string& name = "p") {
    return {{"plugin.toml", read_text(work / name / "plugin.toml")},
            {"main.wasm", read_text(work / name / "main.wasm")},
            {"signature.sig", read_text(work / name / "signature.sig")}};
  }
  ErrorOr<std::string> verify(const std::filesystem::path& zip) {
    return verify_plugin_zip(zip, verified, trusted_plugin_public_key());
  }
  std::size_t temp_folders() {
    std::size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(work / "tmp"))
      n += entry.path().filename().string().rfind(plugin_zip_temp_prefix, 0) == 0;
    return n;
  }
};

}  // namespace corvane::testkit
