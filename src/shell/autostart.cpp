/*
 * Turns launching at login on or off by creating or deleting one desktop entry file, and reads the
 * setting back by looking for that file. The path that user_autostart_entry works out from the
 * environment is handed in as an argument, so the other functions act on whatever path they are
 * given. Expected failures come back as launch_at_login errors.
 */
#include "shell/autostart.hpp"

#include "core/app_paths.hpp"
#include "core/atomic_json.hpp"

#include <cstdlib>

namespace corvane {

ErrorOr<std::filesystem::path> user_autostart_entry() {
  std::filesystem::path config;
  // A relative or empty value counts as unset: XDG_CONFIG_HOME=conf falls through to HOME, so the
  // entry can't land below the current folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail(codes::launch_at_login, "neither XDG_CONFIG_HOME nor HOME names an absolute folder");
  }
  return config / "autostart" / fmt::format("{}.desktop", app_identifier);
}

std::string autostart_entry_text() {
  // The installed program by name, as the desktop's own entry names it: the
  // program that asked (the headless runner, a build tree's copy) is not what
  // a login should start.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      product_name, installed_program_name, app_identifier);
}

bool launch_at_login_enabled(const std::filesystem::path& entry) {
  // A lookup error also gives false, so an unreadable folder reads as off.
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec);
}

ErrorOr<void> set_launch_at_login(const std::filesystem::path& entry, bool enabled) {
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(entry, ec);
    if (ec) return fail(codes::launch_at_login, fmt::format("cannot remove {}: {}", entry.string(), ec.message()));
    return {};
  }
  auto text = autostart_entry_text();
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail(codes::launch_at_login, fmt::format("cannot create {}: {}", entry.parent_path().string(), ec.message()));
  auto temp = write_temp_json(entry, text, "autostart entry");
  if (!temp) return fail(codes::launch_at_login, temp.error().text());
  // An existing entry keeps its old text until this rename replaces it in one step.
  std::filesystem::rename(*temp, entry, ec);
  if (ec) {
    std::filesystem::remove(*temp);
    return fail(codes::launch_at_login, fmt::format("cannot write {}: {}", entry.string(), ec.message()));
  }
  return {};
}

}  // namespace corvane
