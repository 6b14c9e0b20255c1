#include "zarn_client/engine_process.hpp"

namespace corvane {

// Test programs run the engine build that honours the suites' hooks (fault
// rules, test clocks, fixture commands), found where the shipped one would be.
std::string_view engine_program_name() { return "zarn-test"; }

}  // namespace corvane
