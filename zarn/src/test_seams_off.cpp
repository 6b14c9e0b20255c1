// The released engine's hooks: none is set.
#include "test_seams.hpp"

namespace zarn::seams {

std::string value(std::string_view) { return {}; }
void start_run(const std::vector<std::string>&) {}
std::string as_written(std::string text) { return text; }
void end_run(int) {}
void count(std::string_view) {}
void mid_read(const std::string&) {}
bool run_fixture_command(const Args&) { return false; }

}  // namespace zarn::seams
