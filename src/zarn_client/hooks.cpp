#include "zarn_client/hooks.hpp"

#include "zarn_client/remotes.hpp"

namespace corvane {

EngineClientHooks& engine_client_hooks() {
  // The push belongs to the engine client itself, so it is there from the start.
  static EngineClientHooks hooks{.push_after_commit = push_after_commit};
  return hooks;
}

}  // namespace corvane
