// What a record without a token and an XML request may cost the Job
// Manager: a media agent name is kept to its bound, and a job information
// request asking for more jobs than one answer may carry ends its session at
// once instead of leaving the client waiting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/xml/JobManagerMessages.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

// Each test drives the Job Manager peer with input at and just past a limit. The first sends names
// through the job client and reads back what the job record kept. The second builds XML requests
// of a chosen size, sends them on a plain session and checks whether an answer comes or the
// session ends before the wait runs out.
class UntrustedTextTest : public PeerFixture {};

TEST_F(UntrustedTextTest, AMediaAgentNameIsKeptToItsBoundAndNotCutInsideACharacter) {
  const std::string e = "\xc3\xa9";  // one character, two bytes
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  // In the last case the two-byte character would fill bytes kMaxMediaAgentName and
  // kMaxMediaAgentName + 1, so the whole character is dropped and the kept name is one byte short
  // of the bound.
  const std::vector<Case> cases = {
      {"short", "ma-01", "ma-01"},
      {"at the bound", std::string(kMaxMediaAgentName, 'm'), std::string(kMaxMediaAgentName, 'm')},
      {"far over", std::string(1 << 20, 'm'), std::string(kMaxMediaAgentName, 'm')},
      {"a character across the bound", std::string(kMaxMediaAgentName - 1, 'm') + e + "tail",
       std::string(kMaxMediaAgentName - 1, 'm')},
  };
  const oxpeers::CreatedJob job = createJob();
  OXJobClient client;
  ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job.token.c_str()));
  uint64_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.setMediaAgent(c.sent.c_str()));
    // The count is cumulative over the cases, 1 to 4, so the job is read only after this case's
    // update has arrived.
    ASSERT_TRUE(jobManager().waitForReceived(JMNWMediaAgentUpdate::kType, ++sent));
    EXPECT_EQ(readJob(job.jobId)->mediaAgent, c.kept);
  }
  OXJobClient::terminateAllSessions();
}

// The same query is repeated, so one job is enough to reach any request size.
JobManager::JobInfoReq requestFor(size_t jobs, int64_t jobId) {
  JobManager::QueryInfo query;
  query.setint64(1, JobManager::QueryInfo::kTagId, JobManager::key::kQueryKind, 1);
  query.setint64(2, JobManager::QueryInfo::kTagId, JobManager::key::kJobId, jobId);
  JobManager::JobInfoReq request;
  request.setint64(1, JobManager::JobInfoReq::kTagId, JobManager::key::kRequestKind, 2);
  request.setlistobject(2, JobManager::JobInfoReq::kTagId, JobManager::key::kQueryInfo,
                        CNMessageList(jobs, query));
  return request;
}

TEST_F(UntrustedTextTest, AJobInformationRequestOverItsBoundEndsTheSessionAtOnce) {
  const oxpeers::CreatedJob job = createJob();
  struct Case {
    size_t queries;
    bool answered;
  };
  // 10000 queries is the largest request still answered, 10001 the first refused.
  for (const Case& c : {Case{10000, true}, Case{10001, false}}) {
    SCOPED_TRACE(c.queries);
    // A refused request ends its session, so each case opens its own.
    COxNetwork session;
    bool failed = true;
    ASSERT_FALSE(session.Attach_RemoteService(hubmasterName().c_str(), "JobManager", "c", 5, failed)
                     .IsError());
    JobManager::JobInfoReq request = requestFor(c.queries, job.jobId);
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, 30, failed).IsError());
    unsigned long type = 0;
    CNMessageBase* answer = nullptr;
    bool timedOut = false;
    const CZuError error = session.ReceiveXMLMessage(type, answer, nullptr, 0, 60, timedOut);
    // Without this check, a client left waiting for 60 seconds would also pass as unanswered.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(!error.IsError() && answer != nullptr, c.answered);
    // Still null when nothing was received, which delete accepts.
    delete answer;
  }
}

}  // namespace
}  // namespace oxtest
