#include "app_setup.hpp"

#include "plugin/host.hpp"
#include "plugin_zip.hpp"
#include "settings.hpp"
#include "settings_migrations.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"

namespace corvane {

ErrorOr<void> run_app_setup(App& app) {
  // The folder itself was resolved before the logger could be configured.
  auto settings = std::make_shared<Settings>(Settings::in_app_data(app.paths().data_dir));
  run_settings_migrations(settings->path());

  // No engine beside the program is not fatal: every engine operation then
  // answers "zarnNotFound::…".
  app.manage(std::make_shared<ZarnClient>(find_zarn_executable(), settings));
  app.manage(settings);
  app.manage(plugin::make_plugin_host(app.paths().data_dir));
  app.manage(std::make_shared<VerifiedZips>());
  return {};
}

}  // namespace corvane
