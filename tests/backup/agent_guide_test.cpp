// What the agent guide (docs/agent-guide.md) tells agent developers about
// the backup client's sends, held to what the client does.

#include <cstdint>
#include <vector>

#include "backup/BackupTestSupport.h"
#include "platform/MDTime.h"

namespace oxtest {
namespace {

using AgentGuideTest = BackupClientTest;

// There is no interval in the library: an agent that calls updateInfo(false)
// for every file sends a record for every file, and must throttle it.
TEST_F(AgentGuideTest, EveryPeriodicUpdateIsSentWithoutAnInterval) {
  for (int i = 1; i <= 5; ++i) {
    client_.addFilesXferred(1);
    ASSERT_TRUE(client_.updateInfo(false));
  }
  const oxpeers::BackupJobView view = backupAfterUpdates(5);
  EXPECT_EQ(view.updates, 5u);
  EXPECT_EQ(view.totals.filesXferred, 5);
}

// A periodic update the Job Manager misses is not retried: it returns at
// once, and the next one carries the totals.
TEST_F(AgentGuideTest, APeriodicUpdateWithTheJobManagerAwayReturnsAtOnce) {
  jobManager().stop();
  {
    oxplat::FakeClock clock;
    oxplat::ScopedClock scoped(&clock);
    client_.addFilesXferred(3);
    EXPECT_FALSE(client_.updateInfo(false));
    EXPECT_TRUE(clock.sleeps().empty());
  }
  ASSERT_TRUE(jobManager().start());
  client_.addFilesXferred(1);
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(backupAfterUpdates(1).totals.filesXferred, 4);
}

// With the Job Manager away, the calling thread is held for the whole
// schedule (30 s, 3 min, 10 min) before the call returns false: a worker
// that must stay responsive reports from a thread of its own.
TEST_F(AgentGuideTest, AcknowledgedCallsWithTheJobManagerAwayWaitOnTheRetrySchedule) {
  jobManager().stop();
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  bool sendFailed = false;
  client_.addFilesXferred(1);
  EXPECT_FALSE(client_.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{30000, 180000, 600000}));

  clock.clearSleeps();
  EXPECT_FALSE(client_.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
  EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{30000, 180000, 600000}));
}

}  // namespace
}  // namespace oxtest
