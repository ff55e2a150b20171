// Values of one job that several streams write at once: the restart string
// (one segment per stream) and the phase parameters. Writers in two threads
// and in two processes keep each other's changes, and a value that cannot be
// read is never taken for an empty one.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "platform/wire/records/BackupRecords.h"

namespace oxtest {
namespace {

constexpr long long kJob = 4343;
constexpr int kRounds = 150;

// The checkpoint number of stream `rcId` in a restart string whose texts are
// "<rcId>.<n>", or -1 when the stream has no segment.
int checkpointOf(const std::string& value, int rcId) {
  const std::string key = "-o " + std::to_string(rcId) + "|";
  const std::string::size_type start = value.find(key);
  if (start == std::string::npos) return -1;
  std::string::size_type end = value.find("-o ", start + key.size());
  std::string segment = value.substr(
      start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
  const std::string::size_type dot = segment.find('.');
  if (dot == std::string::npos) return -1;
  return std::stoi(segment.substr(dot + 1));
}

class CacheMergeTest : public LaptopCacheTest {
 protected:
  void SetUp() override {
    LaptopCacheTest::SetUp();
    if (HasFatalFailure()) return;
    cache_ = createJobCache(kJob);
    ASSERT_TRUE(cache_);
  }
  void TearDown() override {
    OXJobClient::terminateAllSessions();
    LaptopCacheTest::TearDown();
  }

  bool initClient(OXBkpJobClient& client) {
    return client.init(hubmasterName().c_str(), kJob, 1, OXS_PLATFORMTYPE_CLIENT, false,
                       "token-of-the-job");
  }

  // One stream's writer: checkpoints "<rcId>.<n>" and appends "p<rcId>.<n>"
  // to the phase parameters, and after every checkpoint reads the value
  // back. Another writer may have moved its own segment on since, but never
  // this one's back. Answers the number of rounds that broke that rule.
  int writeStream(OXBkpJobClient& client, ICache& cache, int rcId) {
    int broken = 0;
    for (int n = 0; n < kRounds; ++n) {
      const std::string text = std::to_string(rcId) + "." + std::to_string(n);
      if (!client.updateRestartStringInCache(rcId, text)) ++broken;
      std::string params = "p" + text;
      JMNWBkpJobUpdate111 record{};
      record.flags = 0x4;
      record.phaseParams = &params[0];
      client.UpdateCacheIfRequired(JMNWBkpJobUpdate111::kType,
                                   reinterpret_cast<unsigned char*>(&record));
      std::string value;
      cache.getString(JOBCACHE_ID_RESTART_STRING, value);
      if (checkpointOf(value, rcId) < n) ++broken;
    }
    return broken;
  }

  void expectBothStreamsComplete() {
    const std::string value = stringValue(*cache_, JOBCACHE_ID_RESTART_STRING);
    EXPECT_EQ(kRounds - 1, checkpointOf(value, 1)) << value;
    EXPECT_EQ(kRounds - 1, checkpointOf(value, 2)) << value;
    const std::string params = stringValue(*cache_, JOBCACHE_ID_PHASE_PARAMETER);
    for (int rcId = 1; rcId <= 2; ++rcId)
      for (int n = 0; n < kRounds; ++n) {
        const std::string token = " p" + std::to_string(rcId) + "." + std::to_string(n);
        EXPECT_NE(std::string::npos, (params + " ").find(token + " ")) << token << " lost";
      }
  }

  boost::shared_ptr<ICache> cache_;
};

TEST_F(CacheMergeTest, TwoThreadsCheckpointingTwoStreamsKeepBothSegments) {
  OXBkpJobClient first, second;
  ASSERT_TRUE(initClient(first));
  ASSERT_TRUE(initClient(second));
  int brokenFirst = 0, brokenSecond = 0;
  std::thread other([&] { brokenSecond = writeStream(second, *cache_, 2); });
  brokenFirst = writeStream(first, *cache_, 1);
  other.join();
  EXPECT_EQ(0, brokenFirst);
  EXPECT_EQ(0, brokenSecond);
  expectBothStreamsComplete();
}

TEST_F(CacheMergeTest, TwoProcessesCheckpointingTwoStreamsKeepBothSegments) {
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child finds the cache again through its own connection.
    boost::shared_ptr<ICache> cache;
    CCacheManager* m = getCacheManager();
    if (m == nullptr || m->getJobCache(kJob, cache).IsError() || !cache) ::_exit(2);
    ::_exit(writeStream(client, *cache, 2) == 0 ? 0 : 1);
  }
  const int broken = writeStream(client, *cache_, 1);
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the child's stream went back or failed";
  EXPECT_EQ(0, broken);
  expectBothStreamsComplete();
}

// A value the cache cannot give as text (here it holds a number, as a
// failing database would also make it): the checkpoint writes nothing and
// fails, and the lookup fails instead of answering "start from scratch".
TEST_F(CacheMergeTest, ARestartStringThatCannotBeReadIsNeitherOverwrittenNorTakenAsEmpty) {
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client));
  ASSERT_FALSE(cache_->setInt64(JOBCACHE_ID_RESTART_STRING, 7).IsError());

  EXPECT_FALSE(client.updateRestartStringInCache(1, "A"));
  long long kept = 0;
  EXPECT_FALSE(cache_->getInt64(JOBCACHE_ID_RESTART_STRING, kept).IsError())
      << "the value was replaced";
  EXPECT_EQ(7, kept);
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::updateRestartStringInCache() Failed to update JOBCACHE_ID_RESTART_STRING ["));

  std::string text = "unchanged";
  EXPECT_FALSE(client.getRestartStringFromCache(text));
  std::string resumed = "unchanged";
  EXPECT_FALSE(client.getRestartString(&resumed, JM_RESTART_LOOKUP_DEFAULT));
  EXPECT_EQ("unchanged", resumed);

  // A job that has not checkpointed yet has the empty restart string.
  ASSERT_FALSE(cache_->removeValue(JOBCACHE_ID_RESTART_STRING).IsError());
  EXPECT_TRUE(client.getRestartStringFromCache(text));
  EXPECT_EQ("", text);
}

}  // namespace
}  // namespace oxtest
