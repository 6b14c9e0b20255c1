#include "plugin/trusted_key.hpp"

namespace corvane {

// Test programs trust the key the build made for signing test plugins.
std::string_view trusted_plugin_public_key() { return CORVANE_PLUGIN_PUBLIC_KEY_B64; }

}  // namespace corvane
