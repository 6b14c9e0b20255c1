/*
 * Runs the engine's verify and gc commands on an already open project, holding that project's lock
 * for the whole run, and hands back the trimmed output.
 */
#include "zarn_client/maintenance.hpp"

#include "base/white_space.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/output_lines.hpp"

namespace corvane {

ErrorOr<std::string> verify_repository(ZarnClient& client, std::string_view project_path) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  auto output = TRY(run_zarn(client, project.path, {"repository", "verify"}));
  return std::string(base::trim_white_space(output));
}

ErrorOr<std::string> gc_repository(ZarnClient& client, std::string_view project_path) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  // Kept as a result instead of being unwrapped with TRY, because an early return here would skip
  // the cache clearing below.
  auto output = run_zarn(client, project.path, {"repository", "gc"});
  {
    std::lock_guard cache(project.handle->branch_history_lock);
    project.handle->branch_history_cache.clear();
  }
  if (!output) return fail(std::move(output).error());
  return std::string(base::trim_white_space(*output));
}

}  // namespace corvane
