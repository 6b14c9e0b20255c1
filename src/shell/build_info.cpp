#include "shell/build_info.hpp"

// The build passes both; a build outside a source checkout has no revision.
#ifndef CORVANE_BUILD_EDITION
#define CORVANE_BUILD_EDITION "release"
#endif
#ifndef CORVANE_BUILD_COMMIT
#define CORVANE_BUILD_COMMIT "0000000"
#endif

namespace corvane {

EditionInfo build_edition() { return {CORVANE_BUILD_EDITION, CORVANE_BUILD_COMMIT}; }

}  // namespace corvane
