// Values of one job that several streams write at once: the restart string
// (one segment per stream) and the phase parameters. Writers in two threads
// and in two processes keep each other's changes, and a value that cannot be
// read is never taken for an empty one.

#include <string>
#include <thread>

#include "cache/CacheTestSupport.h"
#include "cache/StreamWriter.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

constexpr long long kJob = 4343;
constexpr const char* kToken = "token-of-the-job";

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
    return client.init(hubmasterName().c_str(), kJob, 1, OXS_PLATFORMTYPE_CLIENT, false, kToken);
  }

  void expectBothStreamsComplete() {
    const std::string value = stringValue(*cache_, JOBCACHE_ID_RESTART_STRING);
    EXPECT_EQ(kStreamRounds - 1, checkpointOf(value, 1)) << value;
    EXPECT_EQ(kStreamRounds - 1, checkpointOf(value, 2)) << value;
    const std::string params = stringValue(*cache_, JOBCACHE_ID_PHASE_PARAMETER);
    for (int rcId = 1; rcId <= 2; ++rcId)
      for (int n = 0; n < kStreamRounds; ++n) {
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

// The second writer is a program of its own, started fresh: a child forked
// from this process, whose peer threads log and allocate, could inherit a
// lock held at the moment of the fork and wait on it for ever.
TEST_F(CacheMergeTest, TwoProcessesCheckpointingTwoStreamsKeepBothSegments) {
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client));
  ChildProcess writer;
  ASSERT_TRUE(writer.start(builtProgram("tests/cache_writer"),
                           {"stream", hubmasterName(), std::to_string(kJob), kToken, "2"},
                           instanceDir() + "/cache_writer"));
  const int broken = writeStream(client, *cache_, 1);
  EXPECT_EQ(0, writer.wait(120000))
      << "the other process's stream went back or failed: " << writer.errors();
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
