// Compiled twice by the suite: as it stands, where the listed code compiles,
// and with MISSPELT defined, where a code the list lacks must stop the build.
#include "core/error.hpp"

int main() {
#ifdef MISSPELT
  auto failed = corvane::fail("notFund", "x");
#else
  auto failed = corvane::fail("notFound", "x");
#endif
  return corvane::has_code(failed.error(), corvane::codes::not_found) ? 0 : 1;
}
