// The one rule for a throw: the work's failure, with the exception's message
// where it has one.

#include "base/caught.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace corvane::base {
namespace {

TEST(Caught, AThrowIsTheWorksFailureWhateverWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, std::nullopt},
      {"a library exception", [] { throw std::runtime_error("disk gone"); }, "reading failed: disk gone"},
      {"out of memory", [] { throw std::bad_alloc(); }, "reading failed: std::bad_alloc"},
      {"not an exception", [] { throw 7; }, "reading failed"},
  };
  using Answer = std::expected<int, std::string>;
  for (const Case& c : cases) {
    EXPECT_EQ(run_caught("reading failed", c.raise), c.expected) << c.name;
    auto answered = run_caught("reading failed", [&]() -> Answer {
      c.raise();
      return 3;
    });
    EXPECT_EQ(answered, c.expected ? Answer(std::unexpect, *c.expected) : Answer(3)) << c.name;
  }
  // A failure the work answers is kept as it stands.
  using Done = std::expected<void, std::string>;
  auto failed = run_caught("reading failed", []() -> Done { return std::unexpected<std::string>("notFound::gone"); });
  EXPECT_EQ(failed, Done(std::unexpect, "notFound::gone"));
}

}  // namespace
}  // namespace corvane::base
