// The XML request channel against the Job Manager peer: time-outs, the
// foreign-job queries, the cloud laptop branches, and the job-information
// helper with its errors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobclient/JobClientHelper.h"
#include "jobclient/JobClientTestSupport.h"
#include "jobclient/oxJobClnt_xml.h"
#include "peers/jobmanager/QueryView.h"
#include "platform/xml/JobManagerMessages.h"

namespace oxtest {
namespace {

using JobManager::ForeginJobsReq;
using JobManager::ForeginJobsResp;
using JobManager::JobInfo;
using JobManager::JobInfoReq;
using JobManager::JobInfoResp;
using JobManager::PreparedJobsFromForeignReq;
using JobManager::PreparedJobsFromForeignResp;
using JobManager::QueryInfo;
using oxpeers::PeerScript;
using oxpeers::ScriptAction;

JobInfoReq jobInfoRequest(int64_t jobId, int64_t subclientId) {
  QueryInfo query;
  query.setint64(1, QueryInfo::kTagId, JobManager::key::kQueryKind, 1);
  query.setint64(2, QueryInfo::kTagId, JobManager::key::kJobId, jobId);
  query.setint64(3, QueryInfo::kTagId, JobManager::key::kSubclientId, subclientId);
  JobInfoReq request;
  request.setint64(1, JobInfoReq::kTagId, JobManager::key::kRequestKind, 2);
  request.setlistobject(2, JobInfoReq::kTagId, JobManager::key::kQueryInfo, CNMessageList{query});
  return request;
}

// The caller's marker gives the request content of its own, so comparing it with the decoded copy
// tests more than the message class.
ForeginJobsReq foreignRequest(int64_t marker) {
  ForeginJobsReq request;
  request.setint64(1, ForeginJobsReq::kTagId, 0x1234, marker);
  return request;
}

class XmlChannelTest : public JobClientTest {
 protected:
  // Filters by tag because requests of several classes can arrive in one test. Each view keeps the
  // raw XML, which tests unserialize to compare fields.
  std::vector<oxpeers::XmlRequestView> xmlRequestsOf(uint32_t tagId) {
    std::vector<oxpeers::XmlRequestView> out;
    for (const auto& r : oxpeers::xmlRequests(jobManager()))
      if (r.tagId == tagId) out.push_back(r);
    return out;
  }
  void becomeLaptop() { setSetting("Base", "bCloudLaptopClient", "1"); }
};

// ---- Time-outs ---------------------------------------------------------------

TEST(XmlRequestTimeout, PreparingJobsWaitsAtLeastTwentyMinutes) {
  struct Case {
    uint32_t tagId;
    int configured;
    int expected;
  };
  // For the preparing request the result is the larger of the configured value and 1200 seconds:
  // 300 and 1 become 1200, while 1500 stays. Other requests keep the configured value whatever it
  // is.
  const Case cases[] = {
      {PreparedJobsFromForeignReq::kTagId, 300, 1200},
      {ForeginJobsReq::kTagId, 300, 300},
      {JobInfoReq::kTagId, 300, 300},
      {PreparedJobsFromForeignReq::kTagId, 1500, 1500},
      {ForeginJobsReq::kTagId, 1500, 1500},
      {PreparedJobsFromForeignReq::kTagId, 1, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tagId) + " " + std::to_string(c.configured));
    EXPECT_EQ(c.expected, oxjob::xmlRequestTimeout(c.tagId, c.configured));
  }
  // Ties the constant to the message class, so the long wait cannot drift to another request
  // unnoticed.
  EXPECT_EQ(PreparedJobsFromForeignReq::kTagId, oxjob::kLongXmlRequestTagId);
}

TEST_F(XmlChannelTest, ALateAnswerTimesOutExceptForPreparingJobs) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  PeerScript late;
  // 2.5 seconds is past the one-second limit set above but far below the 1200 seconds allowed for
  // preparing jobs. The same delay must therefore fail one request and not the other.
  late.delayMs = 2500;
  late.times = 1;

  scriptJobManager(ForeginJobsReq::kTagId, late);
  ForeginJobsReq listing = foreignRequest(1);
  ForeginJobsResp listed;
  EXPECT_FALSE(client_.getForegingJobs(listing, listed));
  EXPECT_TRUE(debugLogContains("OXJobClient::processXmlReq(), ReceiveXMLMessage() failed. "));
  // This flag separates a time-out from other receive failures. An answer of the wrong kind logs
  // the same line with FALSE.
  EXPECT_TRUE(debugLogContains("timedOut[TRUE]"));
  EXPECT_TRUE(debugLogContains("processXmlReq() failed"));
  EXPECT_EQ(nullptr, client_.jmSession);

  // The late answer to the listing must not be taken for this one's.
  scriptJobManager(PreparedJobsFromForeignReq::kTagId, late);
  PreparedJobsFromForeignReq prepare;
  prepare.setint64(1, PreparedJobsFromForeignReq::kTagId, 0x99, 5);
  PreparedJobsFromForeignResp prepared;
  // Succeeds although the answer is just as late, because the configured second is raised to 1200
  // for this request.
  EXPECT_TRUE(client_.getPreparedJobFromForeignJob(prepare, prepared));
  EXPECT_EQ(PreparedJobsFromForeignResp::kTagId, prepared.getTagID());
  EXPECT_EQ(nullptr, client_.jmSession);
}

// ---- Requests and answers ------------------------------------------------------

TEST_F(XmlChannelTest, ForeignJobRequestsTravelUnchangedAndGetTheirResponseClass) {
  ForeginJobsReq listing = foreignRequest(42);
  // Markup characters in the value show that escaping on the way out and parsing at the peer
  // cancel out.
  listing.setstring(2, ForeginJobsReq::kTagId, 0x77, "client <a> & b");
  ForeginJobsResp listed;
  ASSERT_TRUE(client_.getForegingJobs(listing, listed));
  EXPECT_EQ(ForeginJobsResp::kTagId, listed.getTagID());

  std::vector<oxpeers::XmlRequestView> got = xmlRequestsOf(ForeginJobsReq::kTagId);
  ASSERT_EQ(1u, got.size());
  ForeginJobsReq decoded;
  // Decoding the peer's raw copy and comparing whole messages would also catch a field that was
  // added or dropped on the way.
  ASSERT_TRUE(decoded.unserialize(got[0].xml));
  EXPECT_EQ(listing, decoded);

  // Left empty on purpose of the check: a request without fields is still sent and answered with
  // its response class.
  PreparedJobsFromForeignReq prepare;
  PreparedJobsFromForeignResp prepared;
  EXPECT_TRUE(client_.getPreparedJobFromForeignJob(prepare, prepared));
  EXPECT_EQ(1u, xmlRequestsOf(PreparedJobsFromForeignReq::kTagId).size());
  EXPECT_EQ(nullptr, client_.jmSession);
}

TEST_F(XmlChannelTest, ARecordWhereAnXmlAnswerIsAwaitedFails) {
  scriptJobManager(ForeginJobsReq::kTagId,
                   script(ScriptAction::kOtherType, 0, "", 0, JMNWAck::kType));
  ForeginJobsReq listing = foreignRequest(1);
  // A non-null starting value proves that the call itself clears the pointer on failure. It points
  // at nothing and must not be dereferenced or deleted.
  CNMessageBase* response = reinterpret_cast<CNMessageBase*>(0x1);
  EXPECT_FALSE(client_.processXmlReq(listing, &response));
  EXPECT_EQ(nullptr, response);
  EXPECT_TRUE(debugLogContains("ReceiveXMLMessage() failed. SessionError["));
  EXPECT_TRUE(debugLogContains("timedOut[FALSE]"));
  EXPECT_EQ(nullptr, client_.jmSession);
}

TEST_F(XmlChannelTest, NoJobManagerMeansNoXmlRequest) {
  // With the peer stopped, the call fails while getting a session, so the log names that step and
  // not the receive.
  jobManager().stop();
  ForeginJobsReq listing = foreignRequest(1);
  CNMessageBase* response = nullptr;
  EXPECT_FALSE(client_.processXmlReq(listing, &response));
  EXPECT_EQ(nullptr, response);
  EXPECT_TRUE(debugLogContains("Failed to get session to Job Manager"));
}

// ---- Cloud laptop ----------------------------------------------------------------

TEST_F(XmlChannelTest, LaptopDoesNotSendForeignJobRequests) {
  becomeLaptop();
  ForeginJobsReq listing = foreignRequest(1);
  CNMessageBase* response = nullptr;
  // An unsupported request counts as success without a response, so a caller has to test the
  // pointer as well as the result.
  EXPECT_TRUE(client_.processXmlReq(listing, &response));
  EXPECT_EQ(nullptr, response);
  EXPECT_TRUE(debugLogContains("Ignoring unsupported xml tag [" +
                               std::string(listing.getTagName()) + "] for cloud laptop."));

  ForeginJobsResp listed;
  // The response is filled beforehand, so the comparison below can tell "left alone" from
  // "replaced by an empty one".
  listed.setint64(1, ForeginJobsResp::kTagId, 0x5, 17);
  const ForeginJobsResp before = listed;
  EXPECT_TRUE(client_.getForegingJobs(listing, listed));
  EXPECT_EQ(before, listed);
  EXPECT_EQ(0u, jobManager().receivedCount(ForeginJobsReq::kTagId));
}

TEST_F(XmlChannelTest, LaptopSendsAJobInfoQueryWithoutSubclientToTheJobManager) {
  becomeLaptop();
  JobInfoReq request = jobInfoRequest(job_.jobId, 0);
  CNMessageBase* received = nullptr;
  ASSERT_TRUE(client_.processXmlReq(request, &received));
  // The caller owns the response that processXmlReq hands out. The unique_ptr takes it over at
  // once, so a failing assertion below does not leak it.
  std::unique_ptr<CNMessageBase> response(received);
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(JobInfoResp::kTagId, response->getTagID());
  EXPECT_TRUE(debugLogContains(
      "Subclient ID set to 0 in JobInfoReq. Falling back to querying JobManager for job status."));
  // The peer counts an XML request after it has answered it.
  EXPECT_TRUE(jobManager().waitForReceived(JobInfoReq::kTagId, 1));
}

// This installation keeps no job cache, so the cache cannot answer; that is
// not the "holds nothing, ask the Job Manager" answer, so nothing is sent.
TEST_F(XmlChannelTest, LaptopAsksTheCacheForASubclientsJobInfo) {
  becomeLaptop();
  JobInfoReq request = jobInfoRequest(job_.jobId, 3);
  CNMessageBase* response = nullptr;
  // Even with the cache unable to answer, the call returns true. Only the null response and the
  // logged error code show that there is no information.
  EXPECT_TRUE(client_.processXmlReq(request, &response));
  EXPECT_EQ(nullptr, response);
  EXPECT_TRUE(debugLogContains("ErrorCode ["));
  EXPECT_EQ(0u, jobManager().receivedCount(JobInfoReq::kTagId));
}

// ---- The job-information helper ------------------------------------------------

TEST_F(XmlChannelTest, JobInfoByJobIdAsTheJobManagerHoldsIt) {
  oxpeers::setJobInfo(jobManager(), job_.jobId, {0x100000005LL, -7, 1700000000});
  JobInfo info;
  CZuError error = CJobClientHelper::GetJobInfoFromJobId(hubmasterName().c_str(), job_.jobId, info);
  ASSERT_TRUE(error.IsSuccess()) << error.AsString();
  EXPECT_EQ(job_.jobId, info.getint64(2, JobInfo::kTagId, JobManager::key::kJobId));
  EXPECT_EQ(0x100000005LL, info.getint64(10, JobInfo::kTagId, JobManager::key::kFirstDisposition));
  EXPECT_EQ(-7, info.getint64(9, JobInfo::kTagId, JobManager::key::kSecondDisposition));
  EXPECT_EQ(1700000000, info.getint64(12, JobInfo::kTagId, JobManager::key::kJobStartTime));

  // The request as the peer parsed it: kind 2, one query of kind 1 for the job.
  std::vector<oxpeers::XmlRequestView> got = xmlRequestsOf(JobInfoReq::kTagId);
  ASSERT_EQ(1u, got.size());
  JobInfoReq decoded;
  ASSERT_TRUE(decoded.unserialize(got[0].xml));
  EXPECT_EQ(2, decoded.getint64(1, JobInfoReq::kTagId, JobManager::key::kRequestKind));
  const CNMessageList* queries =
      decoded.getlistobject(2, JobInfoReq::kTagId, JobManager::key::kQueryInfo);
  ASSERT_NE(nullptr, queries);
  ASSERT_EQ(1u, queries->size());
  EXPECT_EQ(1, (*queries)[0].getint64(1, QueryInfo::kTagId, JobManager::key::kQueryKind));
  EXPECT_EQ(job_.jobId, (*queries)[0].getint64(2, QueryInfo::kTagId, JobManager::key::kJobId));
  EXPECT_FALSE((*queries)[0].isSet(3, QueryInfo::kTagId, JobManager::key::kSubclientId));

  int first = 0, second = 0;
  ASSERT_TRUE(
      CJobClientHelper::GetJobDispositionByJobId(hubmasterName().c_str(), job_.jobId, first, second)
          .IsSuccess());
  EXPECT_EQ(5, first);  // cut to 32 bits
  EXPECT_EQ(-7, second);

  // An out message of another class is left as it was.
  QueryInfo notAJobInfo;
  notAJobInfo.setint64(2, QueryInfo::kTagId, JobManager::key::kJobId, 11);
  const QueryInfo before = notAJobInfo;
  EXPECT_TRUE(
      CJobClientHelper::GetJobInfoFromJobId(hubmasterName().c_str(), job_.jobId, notAJobInfo)
          .IsSuccess());
  EXPECT_EQ(before, notAJobInfo);
}

TEST_F(XmlChannelTest, StartTimeBecomesAFileTime) {
  struct Case {
    int64_t unixSeconds;
    CTimeStamp expected;
  };
  // A time stamp counts 100-nanosecond steps from the start of 1601, which lies 11,644,473,600
  // seconds before the Unix epoch. Second 1 is thus 10,000,000 + 116,444,736,000,000,000. Zero is
  // the exception: it stays 0 and does not become the stamp of 1970.
  const Case cases[] = {
      {0, 0},  // no start time stays none
      {1, 116444736010000000ull},
      {1700000000, 1700000000ull * 10000000ull + 116444736000000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unixSeconds);
    oxpeers::setJobInfo(jobManager(), job_.jobId, {0, 0, c.unixSeconds});
    // Starts non-zero, so the 0 expected in the first case must have been written by the call.
    CTimeStamp stamp = 12345;
    CZuError error =
        CJobClientHelper::GetJobStartTimeByJobId(hubmasterName().c_str(), job_.jobId, stamp);
    ASSERT_TRUE(error.IsSuccess()) << error.AsString();
    EXPECT_EQ(c.expected, stamp);
  }
  // Beyond what the form holds: clamped, never wrapped.
  EXPECT_EQ(0u, CJobClientHelper::UnixSecondsToTimeStamp(-11644473600LL));
  // One second after the start of 1601, hence exactly 10,000,000 steps. It is the smallest whole
  // second with a non-zero stamp.
  EXPECT_EQ(10000000u, CJobClientHelper::UnixSecondsToTimeStamp(-11644473599LL));
  EXPECT_EQ(UINT64_MAX, CJobClientHelper::UnixSecondsToTimeStamp(INT64_MAX));
}

TEST_F(XmlChannelTest, HelperErrorsCarryTheirCodeTextAndLocations) {
  // The job exists before the peer is stopped, so the last case fails for want of an answer and
  // not for want of a job.
  jobManager().createJob({"client1", 4, 424242, std::string("t")});
  const std::string hub = hubmasterName();
  struct Case {
    const char* name;
    std::string hubmaster;
    int64_t jobId;
    bool jobManagerDown;
    int code;
    // The source line in the helper where the error is raised. Adding or removing lines above that
    // point there means updating these numbers, as well as the 31 and 42 below.
    int line;
    std::string text;
  };
  // The case that stops the Job Manager has to stay last, because nothing starts it again and the
  // other lookup needs it running.
  const Case cases[] = {
      {"no Hubmaster", "", 5, false, 87, 57,
       "Failed to initialize OXJobClient, Hubmaster=[], PlatformType=["},
      {"no job information", hub, 987654, false, 1168, 81,
       "No JobInfo objects returned from query, Hubmaster=[" + hub + "], PlatformType=["},
      {"no answer", hub, 424242, true, 774, 74,
       "processXmlReq failed, Hubmaster=[" + hub + "], PlatformType=["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.jobManagerDown) jobManager().stop();
    JobInfo info;
    CZuError error = CJobClientHelper::GetJobInfoFromJobId(c.hubmaster.c_str(), c.jobId, info);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(c.code, error.GetSystemError());
    EXPECT_NE(std::string::npos, error.AsString().find(c.text)) << error.AsString();
    // Code 87 is the failure to initialise the client. Its text is not checked for a job id,
    // unlike the texts of the two later failures.
    if (c.code != 87) {
      EXPECT_NE(std::string::npos,
                error.AsString().find("JobId=[" + std::to_string(c.jobId) + "]"));
    }
    std::vector<CZuError::Entry> chain = error.GetChain();
    // The direct call leaves a single entry, the place where the error arose.
    ASSERT_EQ(1u, chain.size());
    EXPECT_EQ("JobClientHelper", chain[0].location.source());
    EXPECT_EQ(c.line, chain[0].location.line());
    EXPECT_NE(std::string::npos, chain[0].location.function().find("GetJobInfoFromJobId"));

    // The two lookups built on it push their own location.
    CTimeStamp stamp = 99;
    // The chain grows outwards: entry 0 stays the origin and entry 1 is this caller. The code
    // passes through unchanged, and the stamp keeps its 99.
    error = CJobClientHelper::GetJobStartTimeByJobId(c.hubmaster.c_str(), c.jobId, stamp);
    EXPECT_EQ(c.code, error.GetSystemError());
    EXPECT_EQ(99u, stamp);
    chain = error.GetChain();
    ASSERT_EQ(2u, chain.size());
    EXPECT_EQ(31, chain[1].location.line());
    EXPECT_NE(std::string::npos, chain[1].location.function().find("GetJobStartTimeByJobId"));

    // Two different start values show that neither out value is written, nor one copied over the
    // other, when the lookup fails.
    int first = 3, second = 4;
    error = CJobClientHelper::GetJobDispositionByJobId(c.hubmaster.c_str(), c.jobId, first, second);
    EXPECT_EQ(c.code, error.GetSystemError());
    EXPECT_EQ(3, first);
    EXPECT_EQ(4, second);
    chain = error.GetChain();
    ASSERT_EQ(2u, chain.size());
    EXPECT_EQ(42, chain[1].location.line());
  }
}

}  // namespace
}  // namespace oxtest
