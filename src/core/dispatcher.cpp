#include "core/dispatcher.hpp"

#include "core/log.hpp"

#include <cstdlib>
#include <map>
#include <thread>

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

// Serialisation is where a result with invalid UTF-8 would throw.
ErrorOr<nlohmann::json> checked_result(ErrorOr<nlohmann::json> result) {
  if (!result) return result;
  try {
    (void)result->dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return result;
}

void run_call(CommandCall call, CommandReply reply) {
  auto body = find_body(call.name());
  if (!body) {
    reply(fail("notImplemented", fmt::format("{} is not available yet", call.name())));
    return;
  }
  ErrorOr<nlohmann::json> result = fail("internal::command failed");
  try {
    result = checked_result(body(call));
  } catch (const std::exception& e) {
    // A library exception escaping a body must still answer the page.
    log::error("corvane", "command {} threw: {}", call.name(), e.what());
    result = fail("internal", e.what());
  }
  reply(std::move(result));
}

}  // namespace

const nlohmann::json* CommandCall::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::unexpected<Error> CommandCall::binding_error(std::string_view key, std::string_view reason) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason));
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
  CommandCall call(std::move(name), std::move(args), std::move(window), app);
  std::thread(run_call, std::move(call), std::move(reply)).detach();
  return true;
}

std::string not_found_error(std::string_view name) { return fmt::format("Command {} not found", name); }

bool has_command_body(std::string_view name) { return static_cast<bool>(find_body(name)); }

}  // namespace corvane
