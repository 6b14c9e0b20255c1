#pragma once
// The one entry point through which the page reaches the native side.
//
// Each subsystem registers the bodies of its commands from its own file:
//   static const CommandRegistration registration{{
//       {"get_status", get_status_command},
//   }};
// A table name with no registered body answers "notImplemented::…".

#include "core/app.hpp"
#include "core/command_args.hpp"
#include "core/command_table.hpp"

#include <functional>
#include <initializer_list>
#include <utility>

namespace corvane {

class CommandCall {
 public:
  CommandCall(std::string name, nlohmann::json args, std::string window, App& app)
      : name_(std::move(name)), args_(std::move(args)), window_(std::move(window)), app_(app) {}

  const std::string& name() const { return name_; }
  const std::string& window() const { return window_; }
  App& app() const { return app_; }
  const nlohmann::json& args() const { return args_; }

  // A required argument under its camelCase key.
  template <typename T>
  ErrorOr<T> arg(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return binding_error(key, fmt::format("command {} missing required key {}", name_, key));
    return convert<T>(key, *value);
  }

  // An optional argument: a missing key and null both mean absent.
  template <typename T>
  ErrorOr<std::optional<T>> optional_arg(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(convert<T>(key, *value)));
  }

  // A state object the setup step made; its absence is a programming error
  // reported as a failure rather than a crash.
  template <typename T>
  ErrorOr<std::shared_ptr<T>> state(std::string_view state_name) const {
    auto object = app_.state<T>();
    if (!object) return fail_without_code(fmt::format("state not managed: {}", state_name));
    return object;
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::unexpected<Error> binding_error(std::string_view key, std::string_view reason) const;

  template <typename T>
  ErrorOr<T> convert(std::string_view key, const nlohmann::json& value) const {
    auto converted = ArgReader<T>::read(value);
    if (!converted) return binding_error(key, converted.error().text());
    return converted;
  }

  std::string name_;
  nlohmann::json args_;
  std::string window_;
  App& app_;
};

using CommandBody = std::function<ErrorOr<nlohmann::json>(const CommandCall&)>;
using CommandReply = std::function<void(ErrorOr<nlohmann::json>)>;

// Binds bodies to table names at static initialisation. Registering a name
// that is not in the table, or twice, aborts: that is a build mistake.
struct CommandRegistration {
  CommandRegistration(std::initializer_list<std::pair<std::string_view, CommandBody>> bodies);
};

// Returns false for a name outside the table (the caller answers it with
// not_found_error). Otherwise the body runs on a thread of its own, started
// through the app's thread owner, so the caller's thread (the GUI thread)
// never waits, and the reply is called once ("quitting::…" once the app
// quits, without running the body).
bool invoke_command_dispatch(App& app, std::string name, nlohmann::json args, std::string window, CommandReply reply);

Error not_found_error(std::string_view name);

// Whether some subsystem registered a body for the name.
bool has_command_body(std::string_view name);

}  // namespace corvane
