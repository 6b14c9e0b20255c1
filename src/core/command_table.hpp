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

// The arguments that are not texts, by the JSON shape they must have. The
// dispatcher refuses a value of another shape before the body runs; a body
// reads its arguments itself all the same.
enum class ArgumentKind { Bool, U16, U32, U64, Texts, TextLists };

struct TypedArgument {
  std::string_view command;
  std::string_view key;
  ArgumentKind kind;
};

std::span<const TypedArgument> typed_arguments();

// Exact, case-sensitive match on the whole name; null when unknown.
const CommandInfo* find_command(std::string_view name);

}  // namespace corvane
