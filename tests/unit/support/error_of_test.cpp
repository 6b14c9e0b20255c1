#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include "error_of.hpp"

#include <expected>
#include <string>
#include <vector>

namespace corvane::testkit {
namespace {

using Result = std::expected<std::vector<int>, std::string>;

Result failed() { return std::unexpected<std::string>("notFound::no such file"); }
Result succeeded() { return std::vector<int>{4, 2}; }

TEST(ErrorOf, AFailedResultGivesItsError) {
  const Result held = failed();
  EXPECT_EQ(error_of(held), "notFound::no such file");
  EXPECT_EQ(error_of(failed()), "notFound::no such file");
  EXPECT_EQ(error_of(std::expected<void, int>(std::unexpect, 7)), 7);
}

// The value the result holds is named, so the report says what came back
// instead of what garbage the error's bytes held.
TEST(ErrorOf, ASucceededResultFailsTheTestNamingItsValue) {
  EXPECT_NONFATAL_FAILURE(
      {
        const Result held = succeeded();
        EXPECT_TRUE(error_of(held).empty());
      },
      "expected a failure, but the result holds the value { 4, 2 }");
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(error_of(succeeded()).empty()), "holds the value { 4, 2 }");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(error_of(std::expected<void, int>()), 0),
                          "expected a failure, but the result succeeded");
}

// The failure points at the test's line, not at this helper's.
TEST(ErrorOf, TheReportNamesTheCallersLine) {
  testing::TestPartResultArray reports;
  const int line = __LINE__ + 4;
  {
    testing::ScopedFakeTestPartResultReporter capture(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                      &reports);
    (void)error_of(succeeded());
  }
  ASSERT_EQ(reports.size(), 1);
  EXPECT_EQ(reports.GetTestPartResult(0).line_number(), line);
  EXPECT_STREQ(reports.GetTestPartResult(0).file_name(), __FILE__);
}

}  // namespace
}  // namespace corvane::testkit
