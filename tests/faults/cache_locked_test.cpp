// The job cache on a laptop while another process holds its database locked:
// a lock that goes away within the busy time-out is waited for, one that
// stays fails the write as a time-out, and neither breaks the next call.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "cache/CacheTestSupport.h"

namespace oxtest {
namespace {

constexpr long long kJob = 5151;

// A child process that takes the database's write lock, says so on a pipe,
// and keeps it for `holdMs`.
class LockHolder {
 public:
  LockHolder(const std::string& path, int holdMs) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      sqlite3* db = nullptr;
      int rc = sqlite3_open(path.c_str(), &db);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
      const char said = rc == SQLITE_OK ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      ::usleep(static_cast<useconds_t>(holdMs) * 1000);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    char said = 'n';
    locked_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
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
