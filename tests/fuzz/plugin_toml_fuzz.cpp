// plugin.toml as it comes inside a plugin ZIP.
#include "fuzz_support.hpp"

#include "plugin/manifest.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = plugin::parse_plugin_toml(fuzz::text_of(data, size));
  if (manifest) {
    // What the plugin scan does next with an accepted manifest.
    (void)plugin::validate_plugin_name(manifest->package.name);
    (void)plugin::check_min_host_version(*manifest);
  }
  return 0;
}
