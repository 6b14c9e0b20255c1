#pragma once
// The suites' hooks into the engine. They are live only in `zarn-test`, which links
// test_seams.cpp and test_fixtures.cpp; the released `zarn` links test_seams_off.cpp, whose hooks
// are all unset, so what ships neither reads a test variable nor carries a fixture command.
#include "commands.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zarn::seams {

// The hook `name` ("NOW", "QUICK", …) as the suite set it; empty when unset.
std::string value(std::string_view name);

// Before a run's command: a fault rule of the suite matching `argv` may answer for the run (and
// exit) or delay it. A malformed rule ends the run with an error naming it.
void start_run(const std::vector<std::string>& argv);

// Standard output as the suite reads it (with CRLF line ends when it asks for them).
std::string as_written(std::string text);

// After the run, once it knows its exit code: the suite's log of engine runs.
void end_run(int code);

// One more of the run's `what` ("pack-searches", …), listed under "counts" in its log line: work a
// suite can count where timing it would race.
void count(std::string_view what);

// Inside a read of the working file `rel`, after its first bytes: REWRITE_AT names the file that
// is then rewritten in place with the bytes of the file REWRITE_WITH and a modification time a
// second later, in each of the run's first REWRITE_TIMES reads of it (1 when unset).
void mid_read(const std::string& rel);

// A fixture command (see test_fixtures.cpp): false when `args` names none.
bool run_fixture_command(const Args& args);

}  // namespace zarn::seams
