/*
 * Makes the plugin public key available through a function.
 */
#include "trusted_key.hpp"

namespace corvane {

std::string_view trusted_plugin_public_key() { return CORVANE_PLUGIN_PUBLIC_KEY_B64; }

}  // namespace corvane
