#include "zarn_client/hooks.hpp"

namespace corvane {

EngineClientHooks& engine_client_hooks() {
  static EngineClientHooks hooks;
  return hooks;
}

}  // namespace corvane
