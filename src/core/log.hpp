#pragma once
// The one process-wide logger. Records carry a target named after their
// module ("corvane", "corvane::atomic_json", ...); the program's own targets
// pass only at warn and above, every other target at info and above.

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace corvane::log {

enum class Level { Error, Warn, Info, Debug };

struct Config {
  std::filesystem::path file;      // empty: no file output
  bool to_stdout = true;           // corvane-ipc sends its records to stderr instead
  bool to_stderr = false;
  std::uintmax_t max_file_bytes = 10'485'760;
};

// Installs the logger; records made before this are dropped.
void install(const Config& config);

// Whether a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

void record(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> pattern, Args&&... args) {
  if (enabled(Level::Error, target)) record(Level::Error, target, fmt::format(pattern, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> pattern, Args&&... args) {
  if (enabled(Level::Warn, target)) record(Level::Warn, target, fmt::format(pattern, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> pattern, Args&&... args) {
  if (enabled(Level::Info, target)) record(Level::Info, target, fmt::format(pattern, std::forward<Args>(args)...));
}

}  // namespace corvane::log
