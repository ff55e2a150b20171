// Stream releases, pseudo-releases, the stream notices and the pipeline
// registrations, checked field by field as the Job Manager peer decoded them.

#include <functional>
#include <iterator>
#include <string>

#include "jobclient/LogTag.h"
#include "streams/StreamTestSupport.h"

namespace oxtest {
namespace {

using oxpeers::ScriptAction;

TEST_F(StreamTest, ReleaseFormsSendTheIdsAndCountTheyName) {
  struct Case {
    const char* name;
    std::function<bool(OXJobClient&)> call;
    int64_t rcId, numStreams, reservationId;
    const char* line;
    bool pseudo;
  } cases[] = {
      {"all", [](OXJobClient& c) { return c.freeStreams(0, false); }, 0, -1, 0,
       "Freeing All Resources", false},
      {"by reservation", [](OXJobClient& c) { return c.freeStreams(17, true); }, 0, -1, 17,
       "Freeing reservationId [17]", false},
      {"by rcId", [](OXJobClient& c) { return c.freeStreams(12, false); }, 12, -1, 0,
       "Freeing rcid [12]", false},
      {"a count", [](OXJobClient& c) { return c.freeNStreams(2); }, 0, 2, 0,
       "Freeing [2] stream(s)", false},
      {"count and id", [](OXJobClient& c) { return c.freeStreams(3, 9, true); }, 0, 3, 9, nullptr,
       false},
      {"pseudo, all", [](OXJobClient& c) { return c.pseudoFreeStreams(0, false); }, 0, -1, 0,
       "pseudoFreeing All Resources", true},
      {"pseudo, by reservation", [](OXJobClient& c) { return c.pseudoFreeStreams(17, true); }, 0,
       -1, 17, "pseudoFreeing reservationId [17]", true},
      {"pseudo, by rcId", [](OXJobClient& c) { return c.pseudoFreeStreams(12, false); }, 12, -1, 0,
       "pseudoFreeing rcid [12]", true},
      {"pseudo, count and id", [](OXJobClient& c) { return c.pseudoFreeStreams(3, 9, false); }, 9,
       3, 0, nullptr, true},
  };
  for (const Case& c : cases) c.call(stream_);

  const oxpeers::StreamJobView view = streams(job_.jobId);
  ASSERT_EQ(view.releases.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const JMNWFreeStreams61& r = view.releases[i].record;
    EXPECT_EQ(r.jobId, job_.jobId) << cases[i].name;
    EXPECT_EQ(r.rcId, cases[i].rcId) << cases[i].name;
    EXPECT_EQ(r.numStreams, cases[i].numStreams) << cases[i].name;
    EXPECT_EQ(r.reservationId, cases[i].reservationId) << cases[i].name;
    EXPECT_STREQ(r.jobToken, job_.token.c_str()) << cases[i].name;
    EXPECT_EQ(view.releases[i].pseudo, cases[i].pseudo) << cases[i].name;
    if (cases[i].line) {
      EXPECT_TRUE(hasDebugLine(job_.jobId, oxjob::kJobClientLogTag, cases[i].line))
          << cases[i].name;
    }
  }
}

TEST_F(StreamTest, FreeNStreamsRefusesACountBelowOneWithoutTraffic) {
  for (int count : {0, -3}) EXPECT_FALSE(stream_.freeNStreams(count));
  EXPECT_EQ(jobManager().receivedCount(JMNWFreeStreams61::kType), 0u);
  EXPECT_TRUE(hasDebugLine(0, "",
                           "Argument to freeNStreams() must be greater than zero. [-3] was passed "
                           "in for job [" +
                               std::to_string(job_.jobId) + "]"));
}

TEST_F(StreamTest, ReleaseReturnsTheStreamsToThePool) {
  pool().setStreamCount(4, 3);
  ASSERT_TRUE(stream_.allocateStreams(3, OXA_DATATYPE_DATA));
  EXPECT_EQ(pool().freeStreamCount(4), 0);
  // Starting from OXJOB_FREE_NO_ANSWER shows that the released result was set by the call.
  OXJobFreeResult result = OXJOB_FREE_NO_ANSWER;
  // The first argument is the count and the second the id, so one of three streams goes back and
  // the pool shows 1 free. The pseudo-release of everything then returns the other two, giving 3.
  EXPECT_TRUE(stream_.freeStreams(1, 0, result, false));
  EXPECT_EQ(result, OXJOB_FREE_RELEASED);
  EXPECT_EQ(pool().freeStreamCount(4), 1);
  EXPECT_TRUE(stream_.pseudoFreeStreams(0, false));
  EXPECT_EQ(pool().freeStreamCount(4), 3);
  EXPECT_TRUE(streams(job_.jobId).heldStreams.empty());
  EXPECT_TRUE(streams(job_.jobId).releases.back().pseudo);
  // No session to the Job Manager may be left open after the releases.
  EXPECT_EQ(stream_.jmSession, nullptr);
}

// An agent that completes its job without releasing must not keep the
// streams from the jobs after it.
TEST_F(StreamTest, CompletingTheWholeJobGivesItsStreamsBack) {
  pool().setStreamCount(4, 2);
  ASSERT_TRUE(stream_.allocateStreams(2, OXA_DATATYPE_DATA));
  EXPECT_EQ(pool().freeStreamCount(4), 0);
  // The two completions differ only in the OXJobStatusFor value. With 1 the job keeps its two
  // streams, and with 2 the pool gets them back.
  ASSERT_TRUE(stream_.sendCompleteToJM(OXJobStatus(1), OXJobStatusFor(1), 4, 0, false, 1, 0,
                                       OXPendingCause(0)));
  EXPECT_EQ(pool().freeStreamCount(4), 0) << "the end of a phase keeps them";
  ASSERT_TRUE(stream_.sendCompleteToJM(OXJobStatus(1), OXJobStatusFor(2), 4, 0, false, 1, 0,
                                       OXPendingCause(0)));
  EXPECT_EQ(pool().freeStreamCount(4), 2);
  EXPECT_TRUE(streams(job_.jobId).heldStreams.empty());
}

TEST_F(StreamTest, RefusedReleaseReportsTheStatusAndItsOwnLine) {
  // Nothing is held under rcId 99, so the Job Manager cannot process it.
  OXJobFreeResult result = OXJOB_FREE_NO_ANSWER;
  EXPECT_FALSE(stream_.freeStreams(99, result, false));
  EXPECT_EQ(result, OXJOB_FREE_NOT_PROCESSED);
  EXPECT_TRUE(
      debugLogContains("OXJobClient::freeStreams(), Problem processing FreeStream Request"));

  EXPECT_FALSE(stream_.pseudoFreeStreams(99, true));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::pseduoFreeStreams(), Problem processing pseudoFreeStream Request"));

  // A release under a wrong token is refused the same way.
  StreamClient impostor;
  ASSERT_TRUE(
      impostor.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT, "guess"));
  EXPECT_FALSE(impostor.freeStreams(0, result, false));
  EXPECT_EQ(result, OXJOB_FREE_NOT_PROCESSED);
  EXPECT_EQ(jobManager().refusedCount(JMNWFreeStreams61::kType), 2u);
}

TEST_F(StreamTest, ReleaseAnsweredWithAnotherTypeKeepsTheResultUnread) {
  scriptJobManager(JMNWFreeStreams61::kType,
                   script(ScriptAction::kOtherType, 0, "", 0, 0x130000ac));
  OXJobFreeResult result = OXJOB_FREE_RELEASED;
  EXPECT_FALSE(stream_.freeStreams(0, result, false));
  EXPECT_EQ(result, OXJOB_FREE_NO_ANSWER);
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_TRUE(hasEvent("Major", kEvUnexpectedReply, job_.jobId, stream_.serverName));
}

TEST_F(StreamTest, StreamNoticesCarryTheirFields) {
  const OXStreamStatus status = static_cast<OXStreamStatus>(3);
  EXPECT_TRUE(stream_.streamBegin(11, status));
  EXPECT_TRUE(stream_.streamNumberBegin(3, 11, status, 4));
  EXPECT_TRUE(stream_.streamComplete(5, status, false));
  EXPECT_TRUE(stream_.streamComplete(11, status, true));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWStreamCompleteToJM61::kType, 2));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWStreamNumberBeginToJM70::kType, 1));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWStreamBeginToJM::kType, 1));

  const oxpeers::StreamJobView view = streams(job_.jobId);
  ASSERT_EQ(view.begins.size(), 1u);
  EXPECT_EQ(view.begins[0].jobId, job_.jobId);
  EXPECT_EQ(view.begins[0].rcId, 11);
  EXPECT_EQ(view.begins[0].streamStatus, 3);
  ASSERT_EQ(view.numberBegins.size(), 1u);
  EXPECT_EQ(view.numberBegins[0].rcId, 11);
  EXPECT_EQ(view.numberBegins[0].streamNumber, 3);
  EXPECT_EQ(view.numberBegins[0].destStreamNumber, 4);
  EXPECT_EQ(view.numberBegins[0].streamStatus, 3);
  ASSERT_EQ(view.completions.size(), 2u);
  EXPECT_EQ(view.completions[0].streamId, 5);
  EXPECT_EQ(view.completions[0].isRcId, 0u);
  EXPECT_EQ(view.completions[0].zero, 0u);
  EXPECT_EQ(view.completions[1].streamId, 11);
  EXPECT_EQ(view.completions[1].isRcId, 1u);

  const std::string id = std::to_string(job_.jobId);
  EXPECT_TRUE(debugLogContains("STREAM BEGIN CALLED for rcid [11] " + id));
  EXPECT_TRUE(debugLogContains(
      "STREAM NUMBER BEGIN CALLED for rcid [11] streamNumber [3] destStreamNumber [4] " + id));
  EXPECT_TRUE(debugLogContains("STREAM COMPLETE CALLED for reservationId [5] " + id));
  EXPECT_TRUE(debugLogContains("STREAM COMPLETE CALLED for RCID [11] " + id));
  // The notices' trace lines go without the tag; the job id is in the text.
  EXPECT_TRUE(hasDebugLine(0, "", "STREAM BEGIN CALLED for rcid [11] " + id));
  EXPECT_TRUE(hasDebugLine(0, "", "STREAM COMPLETE CALLED for reservationId [5] " + id));
}

TEST_F(StreamTest, NoticeForAnUnknownJobIsRefusedByThePeer) {
  StreamClient stranger;
  ASSERT_TRUE(
      stranger.initialize(hubmasterName().c_str(), job_.jobId + 77, OXS_PLATFORMTYPE_CLIENT, "t"));
  EXPECT_TRUE(stranger.streamBegin(1, OXSTREAM_STATUS_NONE));  // one-way: the send succeeds
  ASSERT_TRUE(jobManager().waitForReceived(JMNWStreamBeginToJM::kType, 1));
  EXPECT_EQ(jobManager().refusedCount(JMNWStreamBeginToJM::kType), 1u);
  EXPECT_TRUE(streams(job_.jobId + 77).begins.empty());
}

TEST_F(StreamTest, PipelineRegistrationWithAndWithoutAcknowledgement) {
  const std::string longId(300, 'p');
  const JMPipeLineType type = static_cast<JMPipeLineType>(2);
  EXPECT_TRUE(stream_.initializeZDTpipeline(21, "pipe-1", type, true));
  EXPECT_TRUE(stream_.initializeZDTpipeline(22, longId.c_str(), type, false));
  EXPECT_TRUE(stream_.deinitializeZDTpipeline("pipe-1", type));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWRegisterNotificationPipe70::kType, 2));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUnRegNotificationPipe70::kType, 1));

  const oxpeers::StreamJobView view = streams(job_.jobId);
  ASSERT_EQ(view.pipelines.size(), 2u);
  const JMNWRegisterNotificationPipe70& acked = view.pipelines[0];
  EXPECT_EQ(acked.jobId, job_.jobId);
  EXPECT_EQ(acked.registrationKind, 6);
  EXPECT_EQ(acked.platformType, static_cast<uint64_t>(OXS_PLATFORMTYPE_CLIENT));
  EXPECT_EQ(acked.rcId, 21);
  EXPECT_STREQ(acked.clientName, "127.0.0.1");
  EXPECT_STREQ(acked.jobToken, job_.token.c_str());
  EXPECT_STREQ(acked.pipelineId, "pipe-1");
  EXPECT_EQ(acked.pipeLineType, 2);
  EXPECT_EQ(acked.ackRequested, 1);
  EXPECT_EQ(view.pipelines[1].ackRequested, 0);
  EXPECT_EQ(std::string(view.pipelines[1].pipelineId), longId.substr(0, 259));
  ASSERT_EQ(view.pipelineRemovals.size(), 1u);
  EXPECT_EQ(view.pipelineRemovals[0].registrationKind, 6);
  EXPECT_STREQ(view.pipelineRemovals[0].pipelineId, "pipe-1");
  EXPECT_STREQ(view.pipelineRemovals[0].clientName, "127.0.0.1");
  EXPECT_EQ(view.pipelineRemovals[0].pipeLineType, 2);
  EXPECT_EQ(view.pipelineRemovals[0].zero, 0u);

  scriptJobManager(JMNWRegisterNotificationPipe70::kType, script(ScriptAction::kRefuse, 5));
  EXPECT_FALSE(stream_.initializeZDTpipeline(23, "pipe-2", type, true));
  EXPECT_TRUE(
      debugLogContains("OXJobClient::initializeZDTpipeline(), did not receive pipeline "
                       "registration acknowledgement"));
}

}  // namespace
}  // namespace oxtest
