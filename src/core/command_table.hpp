#pragma once
// The fixed table of command names the page may call, with their modes.

#include <span>
#include <string_view>

namespace corvane {

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

std::span<const CommandInfo> command_table();

// Exact, case-sensitive match on the whole name; null when unknown.
const CommandInfo* find_command(std::string_view name);

}  // namespace corvane
