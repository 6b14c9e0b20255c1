#include "shell/autostart.hpp"

#include "core/app_paths.hpp"
#include "core/atomic_json.hpp"

#include <cstdlib>

namespace corvane {
namespace {

// Quoted for the Exec key, then escaped as a desktop-entry string value, so
// spaces, quotes, "$" and "%" in the path reach the session as written.
ErrorOr<std::string> exec_value(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail(codes::launch_at_login, "the program path holds a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

}  // namespace

ErrorOr<std::filesystem::path> user_autostart_entry() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail(codes::launch_at_login, "neither XDG_CONFIG_HOME nor HOME names an absolute folder");
  }
  return config / "autostart" / fmt::format("{}.desktop", app_identifier);
}

ErrorOr<std::string> autostart_entry_text(const std::filesystem::path& executable) {
  auto exec = TRY(exec_value(executable.string()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      product_name, exec);
}

bool launch_at_login_enabled(const std::filesystem::path& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec);
}

ErrorOr<void> set_launch_at_login(const std::filesystem::path& entry, const std::filesystem::path& executable,
                                  bool enabled) {
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(entry, ec);
    if (ec) return fail(codes::launch_at_login, fmt::format("cannot remove {}: {}", entry.string(), ec.message()));
    return {};
  }
  auto text = TRY(autostart_entry_text(executable));
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return fail(codes::launch_at_login, fmt::format("cannot create {}: {}", entry.parent_path().string(), ec.message()));
  auto temp = write_temp_json(entry, text, "autostart entry");
  if (!temp) return fail(codes::launch_at_login, temp.error());
  std::filesystem::rename(*temp, entry, ec);
  if (ec) {
    std::filesystem::remove(*temp);
    return fail(codes::launch_at_login, fmt::format("cannot write {}: {}", entry.string(), ec.message()));
  }
  return {};
}

ErrorOr<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(codes::launch_at_login, fmt::format("cannot find the running program: {}", ec.message()));
  return path;
}

}  // namespace corvane
