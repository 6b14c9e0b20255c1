// zarn: stopping a mutating run on request. SIGTERM (or SIGINT) only sets a flag; the run looks at
// it between paths and between the chunks of a large file, and a run that sees it throws
// Cancelled, so every temp file goes with its owner's destructor and no journal batch is written.
// A commit takes one last look before it moves the branch: past that point the run finishes
// whatever arrives, so a stopped commit has either recorded nothing or recorded all of it.
#pragma once
#include "util.hpp"

namespace zarn {

struct Cancelled : Fail {
  Cancelled() : Fail("Cancelled: the run was stopped before it finished") {}
};

void install_cancel_handler();

// A stop was asked for and the run has not passed its last step.
bool stop_requested();
// Throws Cancelled when stop_requested().
void check_cancel();

// The last look: after it, check_cancel() no longer throws.
void begin_final_step();

// Test hook: when ZARN_TEST_PAUSE_AT names `point` (and ZARN_TEST_PAUSE_RUN, when set, names the
// run's command), the run writes its process id to the file ZARN_TEST_PAUSED and waits there
// until it is asked to stop, so a test stops it at a known moment rather than after a guessed
// delay.
void pause_point(const char* point);
void set_run_command(const std::string& command);  // the first argument of the run

}  // namespace zarn
