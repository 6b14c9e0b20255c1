/*
 * Looks up the application's Opener state object and turns its absence into an error.
 */
#include "core/opener.hpp"

namespace corvane {

ErrorOr<std::shared_ptr<Opener>> app_opener(const App& app) {
  auto opener = app.state<Opener>();
  if (!opener) return fail_without_code("opener is not available");
  return opener;
}

}  // namespace corvane
