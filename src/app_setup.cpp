#include "app_setup.hpp"

#include "settings.hpp"
#include "settings_migrations.hpp"

namespace corvane {

ErrorOr<void> run_app_setup(App& app) {
  // The folder itself was resolved before the logger could be configured.
  auto settings = std::make_shared<Settings>(Settings::in_app_data(app.paths().data_dir));
  run_settings_migrations(settings->path());

  app.manage(settings);
  return {};
}

}  // namespace corvane
