// The client-cache library itself: caches of jobs and subclients, the kinds
// of values, several processes at once, and databases it cannot use.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

using ClientCacheTest = LaptopCacheTest;

// Follows one job cache from lookup before creation, through creation, reopening and removal, to
// creation again. The handle in cache is taken before the removal and kept on purpose, so the test
// can show what a stale handle still does.
TEST_F(ClientCacheTest, AJobCacheExistsFromCreationUntilRemoval) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  boost::shared_ptr<ICache> cache;
  // A lookup never creates: for a job without a cache it gives result 2 and leaves the pointer
  // empty.
  CZuError err = m->getJobCache(41, cache);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(2u, FXErrorUtil::GetOXResult(err)) << err.AsString();
  EXPECT_FALSE(cache);

  ASSERT_FALSE(m->createJobCache(41, cache).IsError());
  ASSERT_TRUE(cache);
  EXPECT_EQ(CacheOwnerKind::Job, cache->getOwnerKind());
  EXPECT_EQ(41u, cache->getOwnerId());
  ASSERT_FALSE(cache->setString(JOBCACHE_ID_RESTART_STRING, "-o 1|A").IsError());

  // Creating again opens the same cache, values and all.
  boost::shared_ptr<ICache> again;
  ASSERT_FALSE(m->createJobCache(41, again).IsError());
  EXPECT_EQ("-o 1|A", stringValue(*again, JOBCACHE_ID_RESTART_STRING));
  // From here again refers to job 7, while cache still holds job 41. Job 7 is created second but
  // expected first in the list, so ids come back in ascending order, not in order of creation.
  ASSERT_FALSE(m->createJobCache(7, again).IsError());
  std::vector<long long> jobs;
  ASSERT_FALSE(m->getJobIds(jobs).IsError());
  EXPECT_EQ((std::vector<long long>{7, 41}), jobs);

  ASSERT_FALSE(m->removeJobCache(41).IsError());
  EXPECT_TRUE(m->getJobCache(41, again).IsError());
  err = cache->setString(JOBCACHE_ID_RESTART_STRING, "-o 1|B");
  EXPECT_EQ(2u, FXErrorUtil::GetOXResult(err)) << "a held cache of a removed job takes no writes";
  // The removed id can be used again at once. The old value must not come back, neither the one
  // stored before the removal nor the one refused after it.
  ASSERT_FALSE(m->createJobCache(41, again).IsError());
  EXPECT_EQ("(absent)", stringValue(*again, JOBCACHE_ID_RESTART_STRING))
      << "a re-created cache starts empty";
  EXPECT_FALSE(m->removeJobCache(999).IsError()) << "removing what is not there";
}

// Job 5 and subclient 5 share a number but not a cache. The lookup of subclient 5 must fail while
// only job 5 exists, and later the same value id holds 1 for the job and 2 for the subclient.
TEST_F(ClientCacheTest, JobsAndSubclientsAreSeparateAndSubclientIdsAreUnsigned) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  boost::shared_ptr<ICache> job, subclient, big;
  ASSERT_FALSE(m->createJobCache(5, job).IsError());
  EXPECT_TRUE(m->getSubclientCache(5, subclient).IsError());
  ASSERT_FALSE(m->createSubclientCache(5, subclient).IsError());
  // This id has its top bit set: 9223372036854775809. Read as a signed number it would be negative
  // and sort before 5, so the expected order {5, bigId} also shows that ids are compared as
  // unsigned.
  const uint64_t bigId = 0x8000000000000001ULL;
  ASSERT_FALSE(m->createSubclientCache(bigId, big).IsError());
  ASSERT_FALSE(job->setInt64(JOBCACHE_ID_STREAMNUM, 1).IsError());
  ASSERT_FALSE(subclient->setInt64(JOBCACHE_ID_STREAMNUM, 2).IsError());
  long long value = 0;
  ASSERT_FALSE(job->getInt64(JOBCACHE_ID_STREAMNUM, value).IsError());
  EXPECT_EQ(1, value);
  std::vector<uint64_t> ids;
  ASSERT_FALSE(m->getSubclientIds(ids).IsError());
  EXPECT_EQ((std::vector<uint64_t>{5, bigId}), ids);
  EXPECT_EQ(bigId, big->getOwnerId());
}

// Writes one value of each kind at its extreme, reads them back, then checks that failed reads and
// writes leave both the caller's variable and the stored value as they were.
TEST_F(ClientCacheTest, ValuesKeepTheirKindAndAbsentReadsLeaveTheDefault) {
  boost::shared_ptr<ICache> cache = createJobCache(3);
  ASSERT_TRUE(cache);
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and hold only "a".
  const std::string withZero("a\0b", 3);
  ASSERT_FALSE(cache->setString(1, withZero).IsError());
  ASSERT_FALSE(cache->setInt64(2, LLONG_MIN).IsError());
  ASSERT_FALSE(cache->setUInt64(3, ULLONG_MAX).IsError());
  ASSERT_FALSE(cache->setInt(4, INT_MIN).IsError());
  ASSERT_FALSE(cache->setBool(5, true).IsError());
  ASSERT_FALSE(cache->setBytes(6, {}).IsError());

  std::string text;
  long long i64 = 0;
  unsigned long long u64 = 0;
  int i32 = 0;
  bool flag = false;
  // Starts with one element, so that an empty vector after the read can only come from the read
  // itself.
  std::vector<unsigned char> bytes{1};
  EXPECT_FALSE(cache->getString(1, text).IsError());
  EXPECT_EQ(withZero, text);
  EXPECT_FALSE(cache->getInt64(2, i64).IsError());
  EXPECT_EQ(LLONG_MIN, i64);
  EXPECT_FALSE(cache->getUInt64(3, u64).IsError());
  EXPECT_EQ(ULLONG_MAX, u64);
  EXPECT_FALSE(cache->getInt(4, i32).IsError());
  EXPECT_EQ(INT_MIN, i32);
  EXPECT_FALSE(cache->getBool(5, flag).IsError());
  EXPECT_TRUE(flag);
  EXPECT_FALSE(cache->getBytes(6, bytes).IsError());
  EXPECT_TRUE(bytes.empty()) << "an empty blob is a value, not an absent one";

  // Two kinds of failure are told apart: 2 for a value that is absent, 22 for one that is there
  // but does not fit the type asked for. In both cases text must keep "default".
  text = "default";
  CZuError err = cache->getString(99, text);
  EXPECT_EQ(2u, FXErrorUtil::GetOXResult(err));
  EXPECT_EQ("default", text);
  err = cache->getString(2, text);
  EXPECT_EQ(22u, FXErrorUtil::GetOXResult(err)) << "a number read as text";
  EXPECT_EQ("default", text);
  EXPECT_EQ(22u, FXErrorUtil::GetOXResult(cache->getInt(2, i32))) << "beyond 32 bits";
  // 2 to the power 40 needs more than 32 bits. It has to reach setInt whole for the refusal to
  // happen; cut to 32 bits first, it would be 0 and look like a valid value.
  EXPECT_EQ(22u, FXErrorUtil::GetOXResult(cache->setInt(4, 1L << 40)));
  EXPECT_FALSE(cache->getInt(4, i32).IsError());
  EXPECT_EQ(INT_MIN, i32) << "a refused write changes nothing";

  std::vector<int> ids;
  // Id 99 was only read, so it must not appear: a failed read does not create a value.
  ASSERT_FALSE(cache->getValueIds(ids).IsError());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), ids);
  ASSERT_FALSE(cache->removeValue(2).IsError());
  // Starts as true, so the false expected below has to be written by hasValue.
  bool present = true;
  ASSERT_FALSE(cache->hasValue(2, present).IsError());
  EXPECT_FALSE(present);
  ASSERT_FALSE(cache->clear().IsError());
  ASSERT_FALSE(cache->getValueIds(ids).IsError());
  EXPECT_TRUE(ids.empty());
}

// Four writers do 50 rounds each, and a round adds 1 to value 1 and appends one "x" to value 2.
// The sum must be 200 and the text 200 characters long; an update lost between a writer's read and
// write would leave either one short.
TEST_F(ClientCacheTest, SeveralProcessesAddAndAppendWithoutLosingAWrite) {
  // The cache must exist before the writers start: cache_writer only looks up job 9 and exits with
  // 4 when it finds no cache.
  boost::shared_ptr<ICache> cache = createJobCache(9);
  ASSERT_TRUE(cache);
  constexpr int kChildren = 4;
  constexpr int kRounds = 50;
  // Each writer reaches the cache afresh, through a connection of its own,
  // in a program started fresh (a fork of this process, whose peers run
  // threads, could inherit a lock held at the moment of the fork).
  std::vector<std::unique_ptr<ChildProcess>> writers;
  // All writers are started before the first is waited for, so that their rounds can overlap.
  // Starting and waiting in one loop would run them one after another and test nothing.
  for (int c = 0; c < kChildren; ++c) {
    writers.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(writers.back()->start(builtProgram("tests/cache_writer"),
                                      {"add", "9", std::to_string(kRounds)},
                                      instanceDir() + "/writer" + std::to_string(c)));
  }
  for (const std::unique_ptr<ChildProcess>& writer : writers)
    EXPECT_EQ(0, writer->wait(120000)) << writer->errors();
  long long total = 0;
  ASSERT_FALSE(cache->getInt64(1, total).IsError());
  EXPECT_EQ(kChildren * kRounds, total);
  EXPECT_EQ(std::string(kChildren * kRounds, 'x'), stringValue(*cache, 2));
  // The parent's own connection still works after its children used theirs.
  EXPECT_FALSE(cache->setBool(3, true).IsError());
}

// Each case puts something unusable where the database file belongs, then expects errors that name
// the cause, from creating a cache as well as from listing the jobs.
TEST_F(ClientCacheTest, ADatabaseItCannotUseGivesErrorsNotACrash) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& path);
    const char* textPart;
  } cases[] = {
      {"corrupt", [](const std::string& path) { std::ofstream(path) << std::string(8192, 'Z'); },
       "not a database"},
      {"unreadable (a folder in its place)",
       [](const std::string& path) { mkdir(path.c_str(), 0700); }, "jobcache.db"},
  };
  // The loop variable has to be a reference: &c - cases gives the index, 0 or 1, that names the
  // instance folder, and a copy would not lie inside the array.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance for each, so the manager opens the spoiled file.
    const std::string instance = instanceDir() + "/" + std::to_string(&c - cases);
    ASSERT_EQ(0, mkdir(instance.c_str(), 0700));
    ASSERT_EQ(0, mkdir((instance + "/cache").c_str(), 0700));
    c.spoil(instance + "/cache/jobcache.db");
    CCacheManager* m = manager();
    ASSERT_NE(nullptr, m);
    // The text is copied because setenv may overwrite or move what getenv points to. The variable
    // must be set at this point, since a string cannot be built from a null pointer.
    const std::string previous = std::getenv("OX_INSTANCE_DIR");
    setenv("OX_INSTANCE_DIR", instance.c_str(), 1);
    boost::shared_ptr<ICache> cache;
    CZuError err = m->createJobCache(1, cache);
    std::vector<long long> jobs;
    CZuError listed = m->getJobIds(jobs);
    // Restored before anything is checked. No assertion that could leave the function stands
    // between the two setenv calls, so a failure cannot leave later tests in the spoiled instance.
    setenv("OX_INSTANCE_DIR", previous.c_str(), 1);
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(cache);
    EXPECT_NE(std::string::npos, err.AsString().find(c.textPart)) << err.AsString();
    EXPECT_TRUE(listed.IsError());
  }
}

// The manager is fetched while the instance is still known, so the error has to come from the call
// that needs the folder. Its text must name the missing variable.
TEST_F(ClientCacheTest, WithoutAnInstanceThereIsNoCache) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  const std::string previous = std::getenv("OX_INSTANCE_DIR");
  unsetenv("OX_INSTANCE_DIR");
  boost::shared_ptr<ICache> cache;
  CZuError err = m->createJobCache(1, cache);
  // Put back before the checks, because the environment belongs to the whole process and the
  // fixture's own cleanup runs after this body.
  setenv("OX_INSTANCE_DIR", previous.c_str(), 1);
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(std::string::npos, err.AsString().find("OX_INSTANCE_DIR"));
}

}  // namespace
}  // namespace oxtest
