#pragma once
// Progress of the stored-data window's long operations: one record type,
// built on the operation's own thread and handed to a sink. The sink of a
// command emits "cloud-app-data-delete-progress"; tests collect the records.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "stored_data/cloud_tree.hpp"

namespace corvane::cloud_maintenance {

using ProgressSink = std::function<void(const DeleteProgress&)>;

// The sink every command uses; a failed emission never reaches the operation.
ProgressSink app_progress_sink(const App& app);

// {phase, current, total, completed}, nothing failed, not finished.
void make_progress_record(const ProgressSink& sink, std::string_view phase, std::optional<std::string_view> current,
                          std::uint64_t total, std::uint64_t completed);

// The one closing record of an operation.
void emit_closing_record(const ProgressSink& sink, std::string_view phase, std::optional<std::string_view> current,
                         const std::optional<Error>& error);

}  // namespace corvane::cloud_maintenance
