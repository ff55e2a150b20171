// The job cache on a laptop while another process holds its database locked:
// a lock that goes away within the busy time-out is waited for, one that
// stays fails the write as a time-out, and neither breaks the next call.

#include <chrono>
#include <cstring>
#include <string>

#include "cache/CacheTestSupport.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

constexpr long long kJob = 5151;

// Another process that takes the database's write lock and keeps it for
// `holdMs`: a program started fresh, since a fork of this process, whose
// peers run threads, could inherit a lock held at the moment of the fork.
class LockHolder {
 public:
  LockHolder(const std::string& path, int holdMs) {
    locked_ = holder_.start(builtProgram("tests/cache_writer"),
                            {"lock", path, std::to_string(holdMs)}, path + ".holder") &&
              holder_.waitForOutput("locked\n", 60000) &&
              holder_.output().find("not locked") == std::string::npos;
  }
  ~LockHolder() { holder_.wait(120000); }
  bool locked() const { return locked_; }

 private:
  ChildProcess holder_;
  bool locked_ = false;
};

class CacheLockedTest : public LaptopCacheTest {};

// The cache's own writes: each waits for a lock up to the busy time-out.
TEST_F(CacheLockedTest, AWriteWaitsForALockUpToTheBusyTimeOutAndThenFailsAsATimeOut) {
  boost::shared_ptr<ICache> cache = createJobCache(kJob);
  ASSERT_TRUE(cache);
  ASSERT_FALSE(cache->setInt(JOBCACHE_ID_PHASE_STATUS, 1).IsError());
  {
    LockHolder brief(cacheDatabasePath(), 500);
    ASSERT_TRUE(brief.locked());
    EXPECT_FALSE(cache->setInt(JOBCACHE_ID_PHASE_STATUS, 2).IsError())
        << "a lock released within the busy time-out is waited for";
  }
  {
    LockHolder stuck(cacheDatabasePath(), 11000);
    ASSERT_TRUE(stuck.locked());
    const auto start = std::chrono::steady_clock::now();
    const CZuError err = cache->setInt(JOBCACHE_ID_PHASE_STATUS, 3);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(err.IsTimeout()) << err.AsString();
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::milliseconds(11500));
    // The failed write left the value as it was; reads are not blocked.
    int value = 0;
    EXPECT_FALSE(cache->getInt(JOBCACHE_ID_PHASE_STATUS, value).IsError());
    EXPECT_EQ(value, 2);
  }
  EXPECT_FALSE(cache->setInt(JOBCACHE_ID_PHASE_STATUS, 4).IsError())
      << "the next write once the lock is gone";
  int value = 0;
  EXPECT_FALSE(cache->getInt(JOBCACHE_ID_PHASE_STATUS, value).IsError());
  EXPECT_EQ(value, 4);
}

}  // namespace
}  // namespace oxtest
