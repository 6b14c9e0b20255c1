// Kept apart so that changing the configured address rebuilds only this file.
#include "core/support.hpp"

namespace corvane {

ApiEndpoint configured_support_endpoint() { return ApiEndpoint{.base_url = CORVANE_SUPPORT_BASE_URL}; }

}  // namespace corvane
