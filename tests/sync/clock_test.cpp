/*
 * Checks the replaceable clock first and then the calendar type that reads it. A ScopedClock puts
 * a FakeClock behind the global time and sleep functions, so long waits finish at once and time
 * moves by exact amounts. The MDTime tests also fix the time zone, because their expected fields
 * are in UTC.
 */
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/MDTime.h"

namespace {

TEST(Clock, FakeClockSleepAdvancesTimeAndRecordsTheWait) {
  oxplat::FakeClock fake;
  oxplat::ScopedClock scoped(&fake);
  const int64_t wall = oxplat::nowMicros();
  const int64_t mono = oxplat::monotonicMicros();

  ZUSLEEP(30000);
  ZUSLEEP(180000);
  oxplat::sleepMs(600000);

  // Waits are recorded in milliseconds while the clocks count microseconds: 30000 + 180000 +
  // 600000 is 810000 ms, hence the factor 1000 below.
  EXPECT_EQ(fake.sleeps(), (std::vector<uint64_t>{30000, 180000, 600000}));
  EXPECT_EQ(oxplat::nowMicros() - wall, 810000LL * 1000);
  EXPECT_EQ(oxplat::monotonicMicros() - mono, 810000LL * 1000);

  fake.advanceMs(5);
  EXPECT_EQ(fake.sleeps().size(), 3u) << "advancing is not a wait";
  fake.clearSleeps();
  EXPECT_TRUE(fake.sleeps().empty());
}

TEST(Clock, WallStepLeavesMonotonicTimeAlone) {
  oxplat::FakeClock fake;
  const int64_t mono = fake.monotonicMicros();
  // Just the wall clock is set back to the epoch; the monotonic value must not follow.
  fake.setNowMicros(0);
  EXPECT_EQ(fake.nowMicros(), 0);
  EXPECT_EQ(fake.monotonicMicros(), mono);
  fake.advanceMicros(-1000);
  EXPECT_EQ(fake.monotonicMicros(), mono) << "monotonic time never goes back";
}

TEST(Clock, SetClockReturnsThePreviousAndNullRestoresTheRealClock) {
  oxplat::FakeClock a, b;
  oxplat::Clock* real = oxplat::setClock(&a);
  EXPECT_EQ(oxplat::setClock(&b), &a);
  EXPECT_EQ(&oxplat::clock(), &b);
  // Passing null also takes the local clocks out of use before they go out of scope.
  EXPECT_EQ(oxplat::setClock(nullptr), &b);
  EXPECT_EQ(&oxplat::clock(), real);
  // The real clock tells the real time.
  EXPECT_NEAR(static_cast<double>(oxplat::nowSeconds()), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Clock, FakeClockIsSafeAcrossThreads) {
  oxplat::FakeClock fake;
  oxplat::ScopedClock scoped(&fake);
  const int64_t start = oxplat::monotonicMicros();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) oxplat::sleepMs(1);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 1000 sleeps of 1 ms make 4000 entries and 4000 ms; an update lost between
  // threads would show in one of the two sums.
  EXPECT_EQ(fake.sleeps().size(), 4000u);
  EXPECT_EQ(oxplat::monotonicMicros() - start, 4000LL * 1000);
}

// Runs its tests in UTC and puts the caller's TZ back. hadTz_ tells an unset variable from an
// empty one, and tzset() makes the C library take up each change.
class MDTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(MDTimeTest, CalendarFieldsAndSecondsSinceFollowTheClock) {
  // 2024-02-29 23:59:58.250 UTC, a Thursday: leap day and a day boundary.
  oxplat::FakeClock fake(1709251198LL * 1000000 + 250000);
  oxplat::ScopedClock scoped(&fake);
  MDTime start;
  start.init();
  EXPECT_EQ(start.getYear(), 2024);
  EXPECT_EQ(start.getMonth(), 2);
  EXPECT_EQ(start.getDay(), 29);
  EXPECT_EQ(start.getHour(), 23);
  EXPECT_EQ(start.getMinute(), 59);
  EXPECT_EQ(start.getSecond(), 58);
  EXPECT_EQ(start.getMillisecond(), 250);
  // Days of the week count from Sunday as 0, so Thursday is 4.
  EXPECT_EQ(start.getDayOfWeek(), 4);
  // Counted from 0: 31 days of January and 28 of February come before the 29th, which gives 59.
  EXPECT_EQ(start.getDayOfYear(), 59);
  char text[32];
  EXPECT_STREQ(start.format(text, sizeof text), "2024/02/29 23:59:58");

  // 58.250 s plus 2.5 s crosses midnight into 1 March.
  fake.advanceMs(2500);
  const MDTime later = MDTime::now();
  EXPECT_EQ(later.getMonth(), 3);
  EXPECT_EQ(later.getDay(), 1);
  EXPECT_EQ(later.getSecondsSince(start), 2);
  // The difference of 2.5 s is cut toward zero both ways, so this gives -2 and not -3. The next
  // call takes no argument and measures against the current fake time.
  EXPECT_EQ(start.getSecondsSince(later), -2);
  EXPECT_EQ(start.getSecondsSince(), 2);
  EXPECT_TRUE(start < later);
}

TEST_F(MDTimeTest, TimesBeforeTheEpochSplitIntoWholeSecondsAndAFraction) {
  // 1969-12-31 23:59:59.500
  const MDTime t = MDTime::fromEpochMicros(-500000);
  // -500000 microseconds is second -1 plus 500000. Division that cuts toward zero would give
  // second 0 and a negative fraction.
  EXPECT_EQ(t.getYear(), 1969);
  EXPECT_EQ(t.getSecond(), 59);
  EXPECT_EQ(t.getMillisecond(), 500);
}

TEST_F(MDTimeTest, FormatCutsToTheBufferAndAlwaysTerminates) {
  const MDTime t = MDTime::fromEpochMicros(0);
  char small[5];
  // Five bytes hold four characters and the terminator.
  EXPECT_STREQ(t.format(small, sizeof small), "1970");
  EXPECT_EQ(t.format(nullptr, 10), nullptr);
}

}  // namespace
