#include "plugin/trusted_key.hpp"

namespace corvane {

// The configured publisher key. Test programs link a strong definition of
// their own (the build folder's test key); shipped programs never do.
__attribute__((weak)) std::string_view trusted_plugin_public_key() { return CORVANE_PLUGIN_PUBLIC_KEY_B64; }

}  // namespace corvane
