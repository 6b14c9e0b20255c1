/*
 * Works out the data and log folders from the environment alone; it only joins names and creates
 * nothing on disk.
 */
#include "core/app_paths.hpp"

#include <cstdlib>

namespace corvane {
namespace {

ErrorOr<std::filesystem::path> xdg_base(const char* variable, const char* fallback_below_home) {
  // An XDG variable only counts when it holds an absolute path.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  // HOME matters only when the variable is unusable: XDG_DATA_HOME=data is relative, so
  // HOME=/home/u gives /home/u/.local/share.
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return fail_without_code(fmt::format("unknown path: neither {} nor HOME names an absolute folder", variable));
  return std::filesystem::path(home) / fallback_below_home;
}

}  // namespace

ErrorOr<AppPaths> resolve_app_paths() {
  // The two bases are resolved separately, and failure of either fails the whole call.
  auto data = TRY(xdg_base("XDG_DATA_HOME", ".local/share"));
  auto state = TRY(xdg_base("XDG_STATE_HOME", ".local/state"));
  return AppPaths{data / app_identifier, state / app_identifier};
}

std::filesystem::path log_file_path(const AppPaths& paths) {
  return paths.log_dir / (std::string(product_name) + ".log");
}

}  // namespace corvane
