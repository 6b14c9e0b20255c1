/*
 * Fixes the name of the settings file inside the application-data folder.
 */
#include "core/settings.hpp"

namespace corvane {

Settings Settings::in_app_data(const std::filesystem::path& app_data_folder) {
  return Settings(app_data_folder / "settings.json");
}

}  // namespace corvane
