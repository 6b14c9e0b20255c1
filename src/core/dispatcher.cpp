#include "core/dispatcher.hpp"
#include "core/freed_memory.hpp"

#include "base/caught.hpp"

#include "core/log.hpp"
#include "core/page_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace corvane {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string_view, CommandBody> bodies;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

CommandBody find_body(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.bodies.find(name);
  return it == reg.bodies.end() ? CommandBody{} : it->second;
}

// Keys that name a path on this machine ("path", "source", "projectPath",
// "tempDir", ...). Such texts go to system calls, which end them at the first
// NUL, so a NUL would silently aim at another file.
bool is_path_argument_key(std::string_view key) {
  for (std::string_view exact : {"path", "paths", "source", "destination", "dest"})
    if (key == exact) return true;
  for (std::string_view suffix : {"Path", "Paths", "Dir"})
    if (key.ends_with(suffix)) return true;
  return false;
}

// Arguments that carry names from disk: paths, and the exclusion patterns
// and file searches the page may build from a name it was shown.
bool carries_names(std::string_view key) { return is_path_argument_key(key) || key == "patterns" || key == "query"; }

bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array())
    for (const auto& item : value)
      if (holds_nul(item)) return true;
  return false;
}

// Every path argument holding NUL is refused before any body sees it.
bool refuses_path_argument(const CommandCall& call) {
  if (!call.args().is_object()) return false;
  for (const auto& [key, value] : call.args().items())
    if (is_path_argument_key(key) && holds_nul(value)) return true;
  return false;
}

ErrorOr<void> check_typed_argument(const CommandCall& call, const TypedArgument& argument) {
  switch (argument.kind) {
    case ArgumentKind::Bool: TRY(call.optional_arg<bool>(argument.key)); break;
    case ArgumentKind::U16: TRY(call.optional_arg<std::uint16_t>(argument.key)); break;
    case ArgumentKind::U32: TRY(call.optional_arg<std::uint32_t>(argument.key)); break;
    case ArgumentKind::U64: TRY(call.optional_arg<std::uint64_t>(argument.key)); break;
    case ArgumentKind::Texts: TRY(call.optional_arg<std::vector<std::string>>(argument.key)); break;
    case ArgumentKind::TextLists: TRY(call.optional_arg<std::vector<std::vector<std::string>>>(argument.key)); break;
  }
  return {};
}

ErrorOr<void> check_typed_arguments(const CommandCall& call) {
  for (const auto& argument : typed_arguments())
    if (argument.command == call.name()) TRY(check_typed_argument(call, argument));
  return {};
}

void run_call(CommandCall call, CommandReply reply) {
  auto body = find_body(call.name());
  if (!body) {
    reply(fail(codes::not_implemented, fmt::format("{} is not available yet", call.name())));
    return;
  }
  if (refuses_path_argument(call)) {
    reply(fail(codes::invalid_path, "path is empty or contains a NUL character"));
    return;
  }
  ErrorOr<nlohmann::json> result = fail(codes::internal, "command failed");
  // A throw escaping a body must still answer the page.
  if (auto threw = base::run_caught("command failed", [&] {
        // Texts that are not UTF-8 stay as they are: page_json_text escapes them.
        auto checked = check_typed_arguments(call);
        result = checked ? body(call) : fail(std::move(checked).error());
      })) {
    log::error("corvane", "command {} threw: {}", call.name(), *threw);
    result = fail(codes::internal, *threw);
  }
  reply(std::move(result));
  // A first save point sorts every path of the project, a backup's workers
  // held its chunks: what they freed does not stay with the process for the
  // rest of its life. After the answer, since handing back what a backup
  // freed takes a tenth of a second.
  release_freed_memory();
}

}  // namespace

const nlohmann::json* CommandCall::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::unexpected<Error> CommandCall::binding_error(std::string_view key, std::string_view reason) const {
  return fail_without_code(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason));
}

CommandRegistration::CommandRegistration(std::initializer_list<std::pair<std::string_view, CommandBody>> bodies) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [name, body] : bodies) {
    const CommandInfo* info = find_command(name);
    if (!info || reg.bodies.contains(info->name)) {
      fmt::print(stderr, "command registration error: {}\n", name);
      std::abort();
    }
    reg.bodies.emplace(info->name, body);
  }
}

bool invoke_command_dispatch(App& app, std::string name, nlohmann::json args, std::string window, CommandReply reply) {
  if (!find_command(name)) return false;
  // Both modes run off the caller's thread: a synchronous command may wait on
  // a project lock, and a flag-only command such as a cancel must never queue
  // behind it. Asynchronous ones may run for minutes, any number at once.
  // The bytes of every name as it was sent to the page. Other texts (notes,
  // passphrases, titles) are what the user typed, private-use characters too.
  if (args.is_object())
    for (auto& [key, value] : args.items())
      if (carries_names(key)) from_page_json(value);
  auto thread_name = "command " + name;
  CommandCall call(std::move(name), std::move(args), std::move(window), app);
  auto answer = std::make_shared<CommandReply>(std::move(reply));
  auto started = app.threads().start(std::move(thread_name), [call = std::move(call), answer](std::stop_token) mutable {
    run_call(std::move(call), std::move(*answer));
  });
  // Quitting (or a system out of threads) still answers the call.
  if (!started) (*answer)(std::unexpected(std::move(started).error()));
  return true;
}

Error not_found_error(std::string_view name) { return Error::without_code(fmt::format("Command {} not found", name)); }

bool has_command_body(std::string_view name) { return static_cast<bool>(find_body(name)); }

}  // namespace corvane
