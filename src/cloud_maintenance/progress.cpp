/*
 * Builds progress and closing records for long operations and passes each to the caller's sink on
 * the calling thread; with an empty sink nothing is built.
 */
#include "cloud_maintenance/progress.hpp"

namespace corvane::cloud_maintenance {

ProgressSink app_progress_sink(const App& app) {
  // Captures the App by reference, so the sink must not outlive it.
  return [&app](const DeleteProgress& progress) { emit_cloud_app_data_delete_progress(app, progress); };
}

void make_progress_record(const ProgressSink& sink, std::string_view phase, std::optional<std::string_view> current,
                          std::uint64_t total, std::uint64_t completed) {
  if (!sink) return;
  DeleteProgress record{.phase = std::string(phase), .total = total, .completed = completed};
  if (current) record.current = std::string(*current);
  sink(record);
}

void emit_closing_record(const ProgressSink& sink, std::string_view phase, std::optional<std::string_view> current,
                         const std::optional<Error>& error) {
  if (!sink) return;
  // The counts stay at their defaults; finished marks the end, and a set error tells failure from
  // success.
  DeleteProgress record{.phase = std::string(phase), .finished = true};
  if (error) record.error = error->text();
  if (current) record.current = std::string(*current);
  sink(record);
}

}  // namespace corvane::cloud_maintenance
