// A message from outside the process: a line of the headless runner's input
// or a call the page posts through a window's bridge, then each argument as
// a command would bind it. Both readers must refuse the same texts, and no
// argument may turn into anything but a value or a binding error.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "core/command_args.hpp"
#include "core/message_json.hpp"
#include "shell/bridge_message.hpp"

#include <optional>
#include <string>
#include <vector>

using namespace corvane;

namespace {

template <typename T>
void bind(const nlohmann::json& value) {
  auto bound = ArgReader<T>::read(value);
  if (!bound) fuzz::require(base::is_valid_utf8(bound.error().text()), "a binding error is text the page can show");
}

void bind_every_way(const nlohmann::json& value) {
  bind<std::string>(value);
  bind<bool>(value);
  bind<double>(value);
  bind<std::uint32_t>(value);
  bind<std::uint64_t>(value);
  bind<std::int64_t>(value);
  bind<nlohmann::json>(value);
  bind<std::vector<std::string>>(value);
  bind<std::optional<std::uint32_t>>(value);
  bind<std::vector<std::optional<std::string>>>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto line = parse_message_object(text, "input line");
  auto call = parse_bridge_call(text);
  if (call) fuzz::require(line.has_value(), "the bridge takes no message the runner refuses");
  if (!line) return 0;
  fuzz::require(line->is_object(), "a message is an object");
  bool named = line->contains("cmd") && (*line)["cmd"].is_string();
  fuzz::require(named == call.has_value(), "the bridge takes every named message the runner takes");
  if (auto args = line->find("args"); args != line->end()) {
    bind_every_way(*args);
    if (args->is_object())
      for (const auto& [key, value] : args->items()) bind_every_way(value);
  }
  return 0;
}
