/*
 * Checks the command table, the binding of JSON arguments to typed values, and the dispatch of a
 * call to its body. Binding tests build a CommandCall directly and read arguments from it;
 * dispatch tests go through invoke_command_dispatch and collect the reply from its callback. The
 * exact error texts are compared, so a change of wording breaks these tests. The table, the typed
 * argument list and the registered bodies are also checked against each other.
 */
#include "core/dispatcher.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include "error_of.hpp"

#include <future>

using namespace corvane;
using nlohmann::json;

namespace {

// One App is built on first use and shared by the tests that need one. Its directories do not
// exist, so no stored data can influence an answer.
App& test_app() {
  static App app(AppPaths{"/nonexistent/data", "/nonexistent/logs"}, nullptr);
  return app;
}

// The command name is fixed, which is why every binding error expected below speaks of get_status,
// whatever the argument.
CommandCall call_with(json args) { return CommandCall("get_status", std::move(args), "main", test_app()); }

}  // namespace

// The totals pin the table: adding or removing a command, or switching its mode, means updating
// them here. With 154 entries and 82 synchronous ones, 72 are left for the other mode. A repeated
// name shows up as a failed insert into the set.
TEST(CommandTable, HoldsEveryNameOnceWithItsMode) {
  auto table = command_table();
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& entry : table) {
    EXPECT_TRUE(names.insert(entry.name).second) << "duplicate " << entry.name;
    EXPECT_GE(entry.name.size(), 10u) << entry.name;
    EXPECT_LE(entry.name.size(), 37u) << entry.name;
    sync += entry.mode == CommandMode::Sync;
  }
  EXPECT_EQ(table.size(), 154u);
  EXPECT_EQ(sync, 82u);
  EXPECT_EQ(find_command("cancel_savepoint")->mode, CommandMode::Sync);
  EXPECT_EQ(find_command("create_savepoint")->mode, CommandMode::Async);
  EXPECT_EQ(find_command("delete_cloud_backup_folder")->mode, CommandMode::Async);
}

// Lookup ignores neither case nor spaces and accepts neither a prefix nor a longer name; a miss
// gives a null pointer.
TEST(CommandTable, MatchesWholeNamesExactly) {
  for (const char* name : {"Get_status", "get_status ", " get_status", "get_stat", "get_statuses", ""})
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  EXPECT_NE(find_command("get_status"), nullptr);
}

// An optional argument is empty both when its key is absent and when its value is null. The
// recordingLocale key is never read, and its presence disturbs nothing.
TEST(CommandBinding, RequiredAndOptionalArguments) {
  auto call = call_with({{"projectPath", "/p"}, {"limit", 5}, {"after", nullptr}, {"recordingLocale", "ja"}});
  EXPECT_EQ(call.arg<std::string>("projectPath").value(), "/p");
  EXPECT_EQ(call.arg<std::uint32_t>("limit").value(), 5u);
  EXPECT_EQ(call.optional_arg<std::string>("after").value(), std::nullopt);
  EXPECT_EQ(call.optional_arg<std::string>("missing").value(), std::nullopt);
  EXPECT_EQ(call.optional_arg<std::uint32_t>("limit").value(), 5u);
}

// A number of the right kind but out of range is an "invalid value": -1, or 4294967296, one past
// the largest u32. Anything of another kind is an "invalid type", including 1.5 for an integer and
// null for a required boolean. An optional argument of the wrong type is still an error, not an
// empty value. A byte that is not UTF-8 appears in the message as U+FFFD.
TEST(CommandBinding, FailureTexts) {
  struct Case {
    json args;
    // A plain function pointer is enough because the lambdas capture nothing; each one picks the
    // type and key to bind.
    Error (*bind)(const CommandCall&);
    std::string expected;
  } cases[] = {
      {json::object(), [](const CommandCall& c) { return testkit::error_of(c.arg<std::string>("projectPath")); },
       "invalid args `projectPath` for command `get_status`: command get_status missing required key projectPath"},
      {{{"projectPath", 7}}, [](const CommandCall& c) { return testkit::error_of(c.arg<std::string>("projectPath")); },
       "invalid args `projectPath` for command `get_status`: invalid type: integer `7`, expected a string"},
      {{{"limit", -1}}, [](const CommandCall& c) { return testkit::error_of(c.arg<std::uint32_t>("limit")); },
       "invalid args `limit` for command `get_status`: invalid value: integer `-1`, expected u32"},
      {{{"limit", 4294967296ull}}, [](const CommandCall& c) { return testkit::error_of(c.arg<std::uint32_t>("limit")); },
       "invalid args `limit` for command `get_status`: invalid value: integer `4294967296`, expected u32"},
      {{{"limit", 1.5}}, [](const CommandCall& c) { return testkit::error_of(c.arg<std::uint32_t>("limit")); },
       "invalid args `limit` for command `get_status`: invalid type: floating point `1.5`, expected u32"},
      {{{"limit", "5"}}, [](const CommandCall& c) { return testkit::error_of(c.optional_arg<std::uint32_t>("limit")); },
       "invalid args `limit` for command `get_status`: invalid type: string \"5\", expected u32"},
      {{{"paths", json::array({"a", 1})}},
       [](const CommandCall& c) { return testkit::error_of(c.arg<std::vector<std::string>>("paths")); },
       "invalid args `paths` for command `get_status`: invalid type: integer `1`, expected a string"},
      {{{"enabled", nullptr}}, [](const CommandCall& c) { return testkit::error_of(c.arg<bool>("enabled")); },
       "invalid args `enabled` for command `get_status`: invalid type: null, expected a boolean"},
      {{{"enabled", "\xffon"}}, [](const CommandCall& c) { return testkit::error_of(c.arg<bool>("enabled")); },
       "invalid args `enabled` for command `get_status`: invalid type: string \"\uFFFDon\", expected a boolean"},
      {{{"port", 65536}}, [](const CommandCall& c) { return testkit::error_of(c.arg<std::uint16_t>("port")); },
       "invalid args `port` for command `get_status`: invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bind(call_with(c.args)), c.expected);
}

TEST(Dispatch, PathArgumentsHoldingNulAreRefusedBeforeTheBody) {
  // Joined from pieces because a string built from one literal would end at the NUL and lose the
  // rest.
  const std::string nul = std::string("a") + '\0' + "b";
  auto dispatch = [](json args) {
    std::promise<ErrorOr<json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(invoke_command_dispatch(test_app(), "get_status", std::move(args), "main",
                                        [&answer](ErrorOr<json> reply) { answer.set_value(std::move(reply)); }));
    return future.get();
  };
  const std::string refusal = "invalidPath::path is empty or contains a NUL character";
  // The refusal depends on the argument's key, not on whether get_status uses it. Lists are
  // searched too, down to a list within a list, whereas a NUL in a message, passphrase or hash is
  // let through.
  struct Case {
    json args;
    bool refused;  // false: the body runs and answers its own way
  } cases[] = {
      {{{"projectPath", nul}}, true},
      {{{"path", nul}}, true},
      {{{"destProjectPath", nul}}, true},
      {{{"destination", nul}}, true},
      {{{"dest", nul}}, true},
      {{{"source", nul}}, true},
      {{{"sourceDir", nul}}, true},
      {{{"tempDir", nul}}, true},
      {{{"zipPath", nul}}, true},
      {{{"paths", json::array({"ok", nul})}}, true},
      {{{"paths", json::array({json::array({"ok", nul})})}}, true},
      {{{"message", nul}}, false},
      {{{"passphrase", nul}}, false},
      {{{"hash", nul}}, false},
      {{{"paths", json::array({"ok", "a/b"})}}, false},
  };
  for (const auto& c : cases) {
    auto answer = dispatch(c.args);
    // Every case ends in an error with this App, so the refused ones are told apart by the text
    // alone.
    ASSERT_FALSE(answer) << c.args;
    if (c.refused)
      EXPECT_EQ(answer.error(), refusal) << c.args;
    else
      EXPECT_NE(answer.error(), refusal) << c.args;
  }
}

// A text that is not UTF-8 where a boolean, a number or a list is expected is
// an argument error like any other, for every such argument of every command.
TEST(Dispatch, EveryTypedArgumentRefusesAText) {
  // Neither byte can occur in UTF-8, and each is replaced separately, so the expected message
  // shows two U+FFFD characters.
  const std::string not_utf8 = "\xff\xfe";
  // Maps a kind to the wording of its error. Without a default case a compiler can warn when a new
  // kind is not handled. Lists of texts and lists of lists share one wording, because the fault is
  // found at the outer value.
  auto expected_of = [](ArgumentKind kind) -> std::string_view {
    switch (kind) {
      case ArgumentKind::Bool: return "a boolean";
      case ArgumentKind::U16: return "u16";
      case ArgumentKind::U32: return "u32";
      case ArgumentKind::U64: return "u64";
      case ArgumentKind::Texts:
      case ArgumentKind::TextLists: return "a sequence";
    }
    return "";
  };
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& argument : typed_arguments()) {
    ASSERT_NE(find_command(argument.command), nullptr) << argument.command;
    // A command and key listed twice would fail here; the same key under different commands is
    // fine.
    EXPECT_TRUE(seen.emplace(argument.command, argument.key).second) << argument.command << " " << argument.key;
    std::promise<ErrorOr<json>> answer;
    auto future = answer.get_future();
    // Only the argument under test is passed, so its type fault must be reported even when the
    // command's other arguments are absent.
    ASSERT_TRUE(invoke_command_dispatch(test_app(), std::string(argument.command), json{{std::string(argument.key), not_utf8}},
                                        "main", [&answer](ErrorOr<json> reply) { answer.set_value(std::move(reply)); }));
    auto reply = future.get();
    ASSERT_FALSE(reply) << argument.command;
    EXPECT_EQ(reply.error(), fmt::format("invalid args `{}` for command `{}`: invalid type: string \"\uFFFD\uFFFD\", expected {}",
                                         argument.key, argument.command, expected_of(argument.kind)));
  }
}

// An unknown name makes the dispatcher return false without calling the callback; the caller then
// has to answer, for which not_found_error supplies the text.
TEST(Dispatch, UnknownNamesAreLeftToTheCaller) {
  bool replied = false;
  EXPECT_FALSE(invoke_command_dispatch(test_app(), "Get_status", json::object(), "main",
                                       [&](ErrorOr<json>) { replied = true; }));
  EXPECT_FALSE(replied);
  EXPECT_EQ(not_found_error("Get_status"), "Command Get_status not found");
}

// Gathers the names first, so that one failure lists every command without a body instead of
// stopping at the first.
TEST(Dispatch, EveryTableNameHasABody) {
  std::vector<std::string_view> unbuilt;
  for (const auto& entry : command_table())
    if (!has_command_body(entry.name)) unbuilt.push_back(entry.name);
  EXPECT_TRUE(unbuilt.empty()) << fmt::format("{}", fmt::join(unbuilt, ", "));
}

// The statement runs in a child process, so the abort does not end the test run; the pattern is
// matched against what the child wrote to standard error.
TEST(DispatchDeathTest, RegisteringANameOutsideTheTableAborts) {
  EXPECT_DEATH(CommandRegistration({{"no_such_command_here", [](const CommandCall&) -> ErrorOr<json> { return {}; }}}),
               "command registration error: no_such_command_here");
}
