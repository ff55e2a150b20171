// The job cache bridge on a cloud laptop client: records land in the job's
// cache, requests are answered from it, and the cache library is loaded only
// from the folder the settings name.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "jobclient/oxJobClnt_cache.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/xml/JobManagerMessages.h"
#include "support/TempDir.h"

namespace oxtest {
namespace {

// With the Job Manager down, the tests feed wire records and ordinary client calls to a backup
// client and compare the result with the job's cache, which they also read and write directly. A
// job needs its cache created before the client can store or look up anything, so the fixture does
// that first. Restart strings are the most delicate part: streams share one value in which each
// owns a segment, and the merge is tested both through the client and on its own. The library
// loading tests run their checks in a child process, because a successful load lasts for the life
// of the process.
constexpr long long kJob = 4242;

class BridgeClient : public OXBkpJobClient {
 public:
  using OXJobClient::jobId;
};

// Gives each test a cache for kJob and a client on stream 1 of that job. The cache_ handle and the
// client reach the same stored values, so a test can prepare or inspect through one what the other
// uses.
class CacheBridgeTest : public LaptopCacheTest {
 protected:
  void SetUp() override {
    LaptopCacheTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // checked before going on.
    if (HasFatalFailure()) return;
    // This must come before any cache operation of the client; a job without a cache fails them
    // all, as the test with the stranger shows.
    cache_ = createJobCache(kJob);
    ASSERT_TRUE(cache_);
    ASSERT_TRUE(client_.init(hubmasterName().c_str(), kJob, 1, OXS_PLATFORMTYPE_CLIENT, false,
                             "token-of-the-job"))
        << logsOf(kJob);
  }
  void TearDown() override {
    // The sessions are ended while the base fixture's peers and instance are still in place.
    OXJobClient::terminateAllSessions();
    LaptopCacheTest::TearDown();
  }

  // The position of the first debug log line that contains `text`.
  long linePosition(const std::string& text) {
    const std::vector<std::string> lines = debugLogLines();
    for (size_t n = 0; n < lines.size(); ++n)
      if (lines[n].find(text) != std::string::npos) return static_cast<long>(n);
    // The -1 for a missing line sorts before every real position, which the order checks rely on.
    return -1;
  }

  boost::shared_ptr<ICache> cache_;
  BridgeClient client_;
};

TEST_F(CacheBridgeTest, CompletionStoresStatusForAndStatus) {
  JMNWJobCompleteToJM61 record{};
  record.jobId = kJob;
  record.jobStatus = OXJOB_STATUS_SUCCESS;
  record.statusFor = OXJOB_STATUS_FOR_JOB;
  // The record is passed as raw bytes and the type number alone says how they are read, so the two
  // must match.
  EXPECT_TRUE(client_.UpdateCacheIfRequired(JMNWJobCompleteToJM61::kType,
                                            reinterpret_cast<unsigned char*>(&record)));
  int statusFor = 0, status = 0;
  ASSERT_FALSE(cache_->getInt(JOBCACHE_ID_PHASE_STATUS_FOR, statusFor).IsError());
  ASSERT_FALSE(cache_->getInt(JOBCACHE_ID_PHASE_STATUS, status).IsError());
  // The expected values are plain numbers, so a change to the constants, which would alter what
  // the cache stores, fails here.
  EXPECT_EQ(2, statusFor);
  EXPECT_EQ(1, status);
  EXPECT_TRUE(debugLogContains(
      "Updating Cache JOBCACHE_ID_PHASE_STATUS_FOR=[2] JOBCACHE_ID_PHASE_STATUS=[1]"));
}

TEST_F(CacheBridgeTest, PhaseParametersAreAppendedAfterABlank) {
  struct Case {
    const char* cached;  // null: nothing cached
    const char* params;  // null: absent from the record
    const char* expected;
  } cases[] = {{"A", "B", "A B"}, {nullptr, "B", " B"}, {"A", "", "A "}, {"A", nullptr, "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cached ? c.cached : "(nothing)") + " + " +
                 (c.params ? c.params : "(absent)"));
    // Each case starts from a known value; otherwise the result of the previous append would be
    // carried along.
    cache_->removeValue(JOBCACHE_ID_PHASE_PARAMETER);
    if (c.cached) cache_->setString(JOBCACHE_ID_PHASE_PARAMETER, c.cached);
    JMNWBkpJobUpdate111 record{};
    std::string params = c.params ? c.params : "";
    // The flag is set in all four cases, so it is the null pointer that leaves "A" alone in the
    // last one. An empty text is not null: it still adds the blank and gives "A ".
    record.flags = 0x4;
    record.phaseParams = c.params ? &params[0] : nullptr;
    EXPECT_TRUE(client_.UpdateCacheIfRequired(JMNWBkpJobUpdate111::kType,
                                              reinterpret_cast<unsigned char*>(&record)));
    EXPECT_EQ(c.expected, stringValue(*cache_, JOBCACHE_ID_PHASE_PARAMETER));
  }
}

TEST_F(CacheBridgeTest, AProgressRecordWithEveryConditionMakesTheFourUpdatesInOrder) {
  JMNWBkpJobUpdate111 record{};
  char params[] = "P";
  char restart[] = "R";
  // The stream number becomes the key of the restart segment, hence "-o 2|R" below.
  record.streamNumber = 2;
  record.flags = 0x4 | 0x20;
  record.flagsEx = 0x10;
  record.flagsEx2 = 0x80;
  record.phaseParams = params;
  record.restartString = restart;
  record.numStreams = 6;
  EXPECT_TRUE(client_.UpdateCacheIfRequired(JMNWBkpJobUpdate111::kType,
                                            reinterpret_cast<unsigned char*>(&record)));
  EXPECT_EQ(" P", stringValue(*cache_, JOBCACHE_ID_PHASE_PARAMETER));
  EXPECT_EQ("-o 2|R", stringValue(*cache_, JOBCACHE_ID_RESTART_STRING));
  long long streams = 0;
  bool postOp = false;
  ASSERT_FALSE(cache_->getInt64(JOBCACHE_ID_STREAMNUM, streams).IsError());
  ASSERT_FALSE(cache_->getBool(JOBCACHE_ID_JOB_RUN_POSTOP, postOp).IsError());
  EXPECT_EQ(6, streams);
  EXPECT_TRUE(postOp);
  // The log shows the value from the record, while the cache holds the merged one: [P] against "
  // P", and [R] against "-o 2|R".
  const long params_ = linePosition("Updating Cache JOBCACHE_ID_PHASE_PARAMETER=[P]");
  const long restart_ = linePosition("Updating Cache JOBCACHE_ID_RESTART_STRING=[R]");
  const long streams_ = linePosition("Updating Cache JOBCACHE_ID_STREAMNUM=[6]");
  const long postOp_ = linePosition("Updating Cache JOBCACHE_ID_JOB_RUN_POSTOP=[True]");
  // Checking the first position is enough. If a later line were missing, its -1 would fail the
  // comparison with the position before it.
  ASSERT_GE(params_, 0);
  EXPECT_LT(params_, restart_);
  EXPECT_LT(restart_, streams_);
  EXPECT_LT(streams_, postOp_);

  // Another type reaches the cache and changes nothing.
  cache_->clear();
  // A type the cache has no use for still returns true; false is kept for real failures such as a
  // missing cache.
  EXPECT_TRUE(client_.UpdateCacheIfRequired(0x130000c9, reinterpret_cast<unsigned char*>(&record)));
  // The vector starts with an entry so that an empty result proves the call replaced its contents.
  std::vector<int> ids{1};
  ASSERT_FALSE(cache_->getValueIds(ids).IsError());
  EXPECT_TRUE(ids.empty());
}

TEST_F(CacheBridgeTest, RestartStringKeepsOneSegmentPerStream) {
  // The steps build on one another, so their order matters. A new segment goes at the end without
  // blanks. Replacing one that others follow puts blanks around the text, so "-o 3|X-o 5|Y" with Z
  // for stream 3 becomes "-o 3| Z -o 5|Y"; replacing the last one adds none. Stream 0 goes in
  // front of the whole value, followed by a further "-o ".
  struct Step {
    int rcId;
    const char* text;
    bool result;
    const char* stored;
  } steps[] = {
      {3, "X", true, "-o 3|X"},
      {5, "Y", true, "-o 3|X-o 5|Y"},
      {3, "Z", true, "-o 3| Z -o 5|Y"},
      {5, "W", true, "-o 3| Z -o 5|W"},
      {5, "W", true, "-o 3| Z -o 5|W"},
      {3, "Z", true, "-o 3| Z -o 5|W"},
      {5, "", true, "-o 3| Z -o 5|W"},
      {-1, "Q", false, "-o 3| Z -o 5|W"},
      // Stream 1 is not stream 12's prefix, and a text that another stream
      // holds still moves this stream on.
      {12, "Z", true, "-o 3| Z -o 5|W-o 12|Z"},
      {1, "W", true, "-o 3| Z -o 5|W-o 12|Z-o 1|W"},
      {0, "R", true, "-o 0|R-o -o 3| Z -o 5|W-o 12|Z-o 1|W"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.rcId) + " " + s.text);
    EXPECT_EQ(s.result, client_.updateRestartStringInCache(s.rcId, s.text));
    // The stored value is compared after refused and repeated steps too, which must leave it as it
    // was.
    EXPECT_EQ(s.stored, stringValue(*cache_, JOBCACHE_ID_RESTART_STRING));
  }
  EXPECT_TRUE(debugLogContains("OXJobClient::updateRestartStringInCache() Invalid RcID [-1]"));
  EXPECT_TRUE(
      debugLogContains("Input string is already in restart string, no need to update string."));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::updateRestartStringInCache() Restart string for RcID 0 is [R]"));
}

TEST_F(CacheBridgeTest, TheRestartStringLookupIsAnsweredFromTheCache) {
  cache_->setString(JOBCACHE_ID_RESTART_STRING, "-o 1|A-o 2|B");
  unsigned long replyType = 0;
  JMNWLookupRestartStringResp reply{};
  // A nonzero start value shows that the lookup itself sets the error code to 0.
  reply.errorCode = 7;
  ASSERT_TRUE(client_.QueryCacheIfRequired(JMNWLookupRestartString90::kType, replyType,
                                           reinterpret_cast<unsigned char*>(&reply)));
  EXPECT_EQ(0x130000a1u, replyType);
  EXPECT_EQ(0, reply.errorCode);
  ASSERT_NE(nullptr, reply.restartString);
  EXPECT_STREQ("-o 1|A-o 2|B", reply.restartString);
  // The restart string in the reply is an array the caller owns and must free.
  delete[] reply.restartString;

  // Through the public lookup, as an agent resumes.
  std::string resumed;
  EXPECT_TRUE(client_.getRestartString(&resumed, JM_RESTART_LOOKUP_DEFAULT));
  EXPECT_EQ("-o 1|A-o 2|B", resumed);
}

TEST_F(CacheBridgeTest, JobInformationComesFromTheCache) {
  // Builds a request with a single query, made of a query kind and a job id.
  auto request = [](long long kind, long long jobId) {
    JobManager::QueryInfo query;
    query.setint64(1, JobManager::QueryInfo::kTagId, JobManager::key::kQueryKind, kind);
    query.setint64(2, JobManager::QueryInfo::kTagId, JobManager::key::kJobId, jobId);
    JobManager::JobInfoReq req;
    req.setlistobject(2, JobManager::JobInfoReq::kTagId, JobManager::key::kQueryInfo,
                      CNMessageList{query});
    return req;
  };

  JobManager::JobInfoReq known = request(1, kJob);
  CNMessageBase* response = nullptr;
  ASSERT_FALSE(client_.getJobInfoXMLResponseFromCache(&known, &response).IsError());
  // The response belongs to the caller, so it is owned from here on and freed even if an ASSERT
  // below returns early.
  std::unique_ptr<CNMessageBase> owned(response);
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(JobManager::JobInfoResp::kTagId, response->getTagID());
  const CNMessageList* infos = static_cast<const CNMessageBase*>(response)->getlistobject(
      2, JobManager::JobInfoResp::kTagId, JobManager::key::kJobInfo);
  ASSERT_NE(nullptr, infos);
  ASSERT_EQ(1u, infos->size());
  const uint32_t tag = JobManager::JobInfo::kTagId;
  EXPECT_EQ(kJob, infos->front().getint64(2, tag, JobManager::key::kJobId));
  EXPECT_EQ(1, infos->front().getint64(8, tag, JobManager::key::kJobStatus));
  EXPECT_EQ(1, infos->front().getint64(9, tag, JobManager::key::kSecondDisposition));

  JobManager::JobInfoReq unknown = request(1, kJob + 1);
  // The pointer still refers to the response held by owned, so it is cleared; otherwise the null
  // check after the failed call would see the old one.
  response = nullptr;
  CZuError err = client_.getJobInfoXMLResponseFromCache(&unknown, &response);
  // Result 2 means that the job is not in the cache; the test without a cache manager expects 1.
  EXPECT_EQ(2u, FXErrorUtil::GetOXResult(err));
  EXPECT_NE(std::string::npos, err.AsString().find("Job not found in cache."));
  EXPECT_EQ(nullptr, response);

  // Query kind 2 for the same unknown job is no error: it gives a response without a job info
  // list.
  JobManager::JobInfoReq otherKind = request(2, kJob + 1);
  ASSERT_FALSE(client_.getJobInfoXMLResponseFromCache(&otherKind, &response).IsError());
  owned.reset(response);
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(nullptr, static_cast<const CNMessageBase*>(response)->getlistobject(
                         2, JobManager::JobInfoResp::kTagId, JobManager::key::kJobInfo));

  JobManager::JobInfoReq noQueries;
  // A request without queries succeeds but creates no response, so callers cannot take success as
  // a promise of a pointer.
  response = nullptr;
  EXPECT_FALSE(client_.getJobInfoXMLResponseFromCache(&noQueries, &response).IsError());
  EXPECT_EQ(nullptr, response);
}

TEST_F(CacheBridgeTest, ABackupOnALaptopKeepsItsProgressAndCompletionInTheCache) {
  // A second client on stream 2 of the same job writes to the same cached restart string.
  BridgeClient second;
  ASSERT_TRUE(second.init(hubmasterName().c_str(), kJob, 2, OXS_PLATFORMTYPE_CLIENT, false,
                          "token-of-the-job"));
  ASSERT_TRUE(client_.setRestartString("file-10"));
  client_.setNumStreams(2);
  ASSERT_TRUE(client_.updateInfo(false));
  ASSERT_TRUE(second.setRestartString("file-20"));
  ASSERT_TRUE(second.updateInfo(true));
  ASSERT_TRUE(client_.setRestartString("file-11"));
  ASSERT_TRUE(client_.updateInfo(false));
  // The third update replaces the first segment while stream 2's follows it, so file-11 gets
  // blanks around it and file-20 stays untouched.
  EXPECT_EQ("-o 1| file-11 -o 2|file-20", stringValue(*cache_, JOBCACHE_ID_RESTART_STRING));

  // The grant wait takes the stream number the cache keeps.
  int rcId = 0;
  bool timedOut = true;
  EXPECT_TRUE(client_.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, 10));
  EXPECT_FALSE(timedOut);
  // The 2 comes from setNumStreams above, not from this client's own stream, which is 1.
  EXPECT_EQ(2, rcId);

  EXPECT_TRUE(client_.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
  int status = 0;
  ASSERT_FALSE(cache_->getInt(JOBCACHE_ID_PHASE_STATUS, status).IsError());
  EXPECT_EQ(1, status);
}

TEST_F(CacheBridgeTest, AJobTheCacheDoesNotKnowFailsEveryOperationWithItsLine) {
  // No cache was created for this job id, yet init succeeds; the lack shows up with the first
  // cache operation.
  BridgeClient stranger;
  ASSERT_TRUE(
      stranger.init(hubmasterName().c_str(), kJob + 7, 1, OXS_PLATFORMTYPE_CLIENT, false, "t"));
  JMNWJobCompleteToJM61 record{};
  // The reply type and the text start with recognisable values to show that a failed lookup leaves
  // its outputs alone.
  unsigned long replyType = 5;
  std::string text = "unchanged";
  EXPECT_FALSE(stranger.UpdateCacheIfRequired(JMNWJobCompleteToJM61::kType,
                                              reinterpret_cast<unsigned char*>(&record)));
  EXPECT_FALSE(stranger.QueryCacheIfRequired(JMNWLookupRestartString90::kType, replyType, nullptr));
  EXPECT_EQ(5u, replyType);
  EXPECT_FALSE(stranger.getRestartStringFromCache(text));
  EXPECT_EQ("unchanged", text);
  EXPECT_FALSE(stranger.updateRestartStringInCache(1, "A"));
  EXPECT_TRUE(debugLogContains("Failed to get Job Cache ["));
  EXPECT_TRUE(
      debugLogContains("OXJobClient::getRestartStringFromCache() Failed to get Job Cache ["));
  EXPECT_TRUE(
      debugLogContains("OXJobClient::updateRestartStringInCache() Failed to get Job Cache ["));
  // The sends still succeed: the record is dropped.
  EXPECT_TRUE(stranger.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
}

TEST_F(CacheBridgeTest, ACorruptCacheDatabaseFailsTheOperationsWithTheirLines) {
  // Another laptop instance (same settings, same logs) whose database is
  // garbage: the manager opens it when the process turns to that instance.
  const std::string other = instanceDir() + "/spoiled";
  ASSERT_EQ(0, mkdir(other.c_str(), 0700));
  ASSERT_EQ(0, mkdir((other + "/cache").c_str(), 0700));
  // The copied settings make the new instance a laptop with the same cache library, so only its
  // database differs.
  copyFile(installation().registryPath(), other + "/registry.ini", 0600);
  {
    // The inner block closes the file, so the garbage is on disk before the cache library opens
    // it.
    std::ofstream garbage(other + "/cache/jobcache.db");
    garbage << std::string(4096, '\x7f');
  }
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = std::getenv("OX_INSTANCE_DIR");
  setenv("OX_INSTANCE_DIR", other.c_str(), 1);
  JMNWJobCompleteToJM61 record{};
  // The results are kept and checked after the environment is restored, so a failing check cannot
  // leave the process on the spoiled instance.
  const bool updated = client_.UpdateCacheIfRequired(JMNWJobCompleteToJM61::kType,
                                                     reinterpret_cast<unsigned char*>(&record));
  std::string text;
  const bool read = client_.getRestartStringFromCache(text);
  setenv("OX_INSTANCE_DIR", previous.c_str(), 1);
  EXPECT_FALSE(updated);
  EXPECT_FALSE(read);
  EXPECT_TRUE(debugLogContains("Failed to get Job Cache ["));
  EXPECT_TRUE(debugLogContains("not a database"));
}

// Without a Job Manager the grant is the stream number the cache keeps; a
// number that cannot be read still lets the job go on, on stream 0.
TEST_F(CacheBridgeTest, TheGrantWaitTakesTheCachedStreamNumberOrGoesOnWithout) {
  // Each store function prepares the cache for its case. The first leaves a 3 behind for the
  // second to remove, and the third stores the text "3", which is not converted to a number and so
  // gives stream 0.
  struct Case {
    const char* name;
    std::function<void(ICache&)> store;
    int rcId;
  } cases[] = {
      {"cached", [](ICache& c) { c.setInt64(JOBCACHE_ID_STREAMNUM, 3); }, 3},
      {"absent", [](ICache& c) { c.removeValue(JOBCACHE_ID_STREAMNUM); }, 0},
      {"of another kind", [](ICache& c) { c.setString(JOBCACHE_ID_STREAMNUM, "3"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.store(*cache_);
    // Both outputs start with values the call must overwrite, so a stream of 0 is a real answer
    // and not a leftover.
    int rcId = -1;
    bool timedOut = true;
    EXPECT_TRUE(client_.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, 0));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(rcId, c.rcId);
  }
}

// This runs on the plain laptop fixture because CacheBridgeTest's SetUp needs a cache, which
// cannot be had here.
TEST_F(LaptopCacheTest, AMachineThatIsNoLaptopHasNoCacheEvenWithTheLibraryPresent) {
  setSetting("Base", "bCloudLaptopClient", "0");
  EXPECT_EQ(nullptr, getCacheManager());
  OXJobClient client;
  ASSERT_TRUE(client.initialize(hubmasterName().c_str(), kJob, OXS_PLATFORMTYPE_CLIENT, "t"));
  JMNWJobCompleteToJM61 record{};
  EXPECT_FALSE(client.UpdateCacheIfRequired(JMNWJobCompleteToJM61::kType,
                                            reinterpret_cast<unsigned char*>(&record)));
  EXPECT_FALSE(client.updateRestartStringInCache(1, "A"));
  std::string text;
  EXPECT_FALSE(client.getRestartStringFromCache(text));
  JobManager::JobInfoReq request;
  CNMessageBase* response = nullptr;
  CZuError err = client.getJobInfoXMLResponseFromCache(&request, &response);
  // The request is as empty as the one that succeeds on a laptop, so the missing manager is
  // noticed before the queries are looked at.
  EXPECT_EQ(1u, FXErrorUtil::GetOXResult(err));
  EXPECT_NE(std::string::npos, err.AsString().find("CCacheManager is NULL."));
}

// ---- Loading the library ------------------------------------------------------

class CacheLoadingTest : public LaptopCacheTest {
 protected:
  // The macro for fresh processes also calls this in the child, which re-runs the test and so has
  // to remove the folders it made itself.
  void TearDown() override {
    for (const std::string& dir : dirs_) EXPECT_TRUE(oxtest::removeTree(dir)) << dir;
    dirs_.clear();
    LaptopCacheTest::TearDown();
  }
  // Makes a temporary folder that TearDown removes. The result is empty on failure, so callers
  // check it before building paths from it.
  std::string folder(const char* stem) {
    std::string made = oxtest::makeTempDir(stem);
    if (!made.empty()) {
      // The folder is not writable by group or others, which leaves the mode of the library file
      // as the difference under test.
      chmod(made.c_str(), 0755);
      dirs_.push_back(made);
    }
    return made;
  }

  std::string libraryName() const {
    return CZuLibrary::GetLibraryNameForName(kClientCacheLibraryName);
  }
  std::vector<std::string> dirs_;
};

TEST_F(CacheLoadingTest, ADecoyOnTheSearchPathOrInTheWorkingFolderIsNeverLoaded) {
  const std::string decoy = folder("oxdecoy");
  const std::string configured = folder("oxempty");
  ASSERT_FALSE(decoy.empty() || configured.empty());
  copyFile(builtCacheLibrary(), decoy + "/" + libraryName(), 0755);
  // The configured folder is empty, so a manager could only come from the decoy.
  setSetting("Base", "sCacheLibraryFolder", configured);
  // The child starts with the decoy on its library search path.
  const char* oldPath = std::getenv("LD_LIBRARY_PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  // The dynamic loader reads this variable when a process starts, so it has no effect on this one
  // but does on the child, which is started anew.
  setenv("LD_LIBRARY_PATH", decoy.c_str(), 1);
  // The order of the conditions matters: the child first enters the decoy's folder, then tries to
  // load, and only then looks for the line which that attempt logs.
  EXPECT_TRUE_IN_FRESH_PROCESS(
      chdir(decoy.c_str()) == 0 && getCacheManager() == nullptr &&
      debugLogContains("Failed to load " + configured + "/" + libraryName() + "."));
  // A variable that was unset is removed again, not left behind as an empty one.
  if (oldPath)
    setenv("LD_LIBRARY_PATH", savedPath.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
}

TEST_F(CacheLoadingTest, ALibraryOthersCanWriteIsRefusedAndAFailedLoadIsTriedAgain) {
  const std::string writable = folder("oxgw");
  ASSERT_FALSE(writable.empty());
  // Mode 0775 lets the group write, which is enough for the library to be refused.
  copyFile(builtCacheLibrary(), writable + "/" + libraryName(), 0775);
  setSetting("Base", "sCacheLibraryFolder", writable);
  // The comma expression corrects the folder and asks again within the same process, which shows
  // that a failed load is not remembered.
  EXPECT_TRUE_IN_FRESH_PROCESS(
      getCacheManager() == nullptr && debugLogContains("Failed to load " + writable) &&
      debugLogContains("writable by group or others") &&
      (setSetting("Base", "sCacheLibraryFolder", builtCacheLibraryFolder()),
       getCacheManager() != nullptr));
}

TEST_F(CacheLoadingTest, ALibraryWithoutTheEntryPointIsReported) {
  const std::string other = folder("oxnoentry");
  ASSERT_FALSE(other.empty());
  // Any real library without the entry point: the one holding this test's
  // C library's cos.
  Dl_info info{};
  // cos is overloaded in C++, so the cast picks the double version before its address is taken;
  // dladdr then names the file that holds it.
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &info));
  // Under the cache library's name the copy loads normally, so the failure comes from looking up
  // getInstance and not from a missing file.
  copyFile(info.dli_fname, other + "/" + libraryName(), 0755);
  setSetting("Base", "sCacheLibraryFolder", other);
  EXPECT_TRUE_IN_FRESH_PROCESS(
      getCacheManager() == nullptr &&
      debugLogContains("Failed to find getInstance in " + other + "/" + libraryName() + "."));
}

// ---- The segment rules on their own ------------------------------------------

TEST(RestartMergeTest, SegmentsAreFoundByTheirWholeKey) {
  // The key includes the bar, so "-o 1|" does not match inside "-o 12|A" and stream 1 gets a
  // segment of its own. A text found in another stream's segment, such as X in XY, does not count
  // as present. The comparison ignores the blanks a replacement adds, so Z against " Z " is
  // unchanged.
  struct Case {
    const char* current;
    int rcId;
    const char* text;
    oxjobcache::RestartMerge result;
    const char* merged;
  } cases[] = {
      {"", 3, "X", oxjobcache::RestartMerge::kUpdated, "-o 3|X"},
      {"-o 12|A", 1, "B", oxjobcache::RestartMerge::kUpdated, "-o 12|A-o 1|B"},
      {"-o 1|B-o 12|A", 1, "C", oxjobcache::RestartMerge::kUpdated, "-o 1| C -o 12|A"},
      {"-o 3|XY", 5, "X", oxjobcache::RestartMerge::kUpdated, "-o 3|XY-o 5|X"},
      {"-o 3| Z -o 5|W", 3, "Z", oxjobcache::RestartMerge::kUnchanged, ""},
      {"V", 0, "R", oxjobcache::RestartMerge::kUpdated, "-o 0|R-o V"},
      {"V", -1, "R", oxjobcache::RestartMerge::kInvalid, ""},
      {"-o 3|", 3, "X", oxjobcache::RestartMerge::kUpdated, "-o 3|X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " / " + std::to_string(c.rcId) + " " + c.text);
    // The output starts empty for each case, and the unchanged and invalid results leave it so;
    // callers should use it only after kUpdated.
    std::string merged;
    EXPECT_EQ(c.result, oxjobcache::mergeRestartString(c.current, c.rcId, c.text, merged));
    EXPECT_EQ(c.merged, merged);
  }
}

}  // namespace
}  // namespace oxtest
