#pragma once
// A plugins folder in a temporary place holding copies of the built, signed
// test plugins, with a fresh in-memory keychain for the host functions.

#include "core/keychain.hpp"
#include "plugin/call.hpp"
#include "plugin/host.hpp"
#include "plugin/host_services.hpp"
#include "plugin/prepare.hpp"
#include "plugin/trusted_key.hpp"

#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::testkit {

// Copies the built plugin folder `name` into the plugins folder, under `as`
// when given, and signs it there with the test key (the ZIP goes to `scratch`).
inline void install_test_plugin(const std::filesystem::path& plugins_folder, const std::string& name,
                                const std::filesystem::path& scratch, const std::string& as = {}) {
  auto folder = plugins_folder / (as.empty() ? name : as);
  std::filesystem::create_directories(folder);
  for (const char* file : {"plugin.toml", "main.wasm"})
    std::filesystem::copy_file(test_plugins_dir() / name / file, folder / file,
                               std::filesystem::copy_options::overwrite_existing);
  auto sealed = seal_plugin(folder, scratch / (name + ".zip"));
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
}

class PluginHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain = std::make_shared<MemoryKeychain>();
    plugin::set_host_keychain(keychain);
    host = std::make_shared<plugin::PluginHost>(work / "plugins");
    std::filesystem::create_directories(host->plugins_folder);
  }
  void TearDown() override { plugin::set_host_keychain(nullptr); }

  void install(const std::string& name) { install_test_plugin(host->plugins_folder, name, work.path()); }

  std::unique_ptr<plugin::PluginInstance> start(const std::string& name) {
    auto prepared = plugin::prepare_plugin_instance(*host, name, std::nullopt, trusted_plugin_public_key());
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? std::move(prepared->instance) : nullptr;
  }

  static std::string call(plugin::PluginInstance& instance, const std::string& name, std::string_view input = {}) {
    auto out = plugin::call_plugin_bytes(instance, name, plugin::as_bytes(input));
    return out ? std::string(plugin::as_text(*out)) : "error: " + out.error().text();
  }
  static std::string call0(plugin::PluginInstance& instance, const std::string& name) {
    auto out = plugin::call_plugin_export(instance, name);
    return out ? std::string(plugin::as_text(*out)) : "error: " + out.error().text();
  }
  static std::string u32(std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

  TempDir work;
  std::shared_ptr<MemoryKeychain> keychain;
  std::shared_ptr<plugin::PluginHost> host;
};

}  // namespace corvane::testkit
