/*
 * Pins down when polling a condition with eventually ends: at the first true result, or once a
 * deadline, given as a duration or as a steady_clock time point, has passed.
 */
#include "support/eventually.hpp"

#include <gtest/gtest.h>

namespace tolvdl::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, StopsAtTheFirstTimeTheConditionHolds) {
  int asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked == 3; }, 10s));
  EXPECT_EQ(asked, 3);

  asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked > 0; }, 0ms)) << "a zero deadline still asks";
  EXPECT_EQ(asked, 1);
}

TEST(Eventually, GivesUpOnlyOnceTheDeadlineHasPassed) {
  int asked = 0;
  const auto before = Clock::now();
  // ++asked is never below 0, so the deadline alone can end this call.
  EXPECT_FALSE(eventually([&] { return ++asked < 0; }, 100ms));
  EXPECT_GE(Clock::now() - before, 100ms);
  EXPECT_GE(asked, 2) << "asked again at the deadline";

  asked = 0;
  EXPECT_FALSE(eventually([&] { return ++asked < 0; }, Clock::now() - 1s));
  EXPECT_EQ(asked, 1) << "a deadline already past still asks once";
}

}  // namespace
}  // namespace tolvdl::testing
