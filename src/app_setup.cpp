#include "app_setup.hpp"

namespace corvane {

ErrorOr<void> run_app_setup(App& app) {
  (void)app;
  return {};
}

}  // namespace corvane
