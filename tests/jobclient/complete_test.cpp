// Completion to OXD and to the Job Manager, and "is job running".

#include <string>
#include <vector>

#include "jobclient/JobClientTestSupport.h"
#include "platform/net/COxNetwork.h"

namespace oxtest {
namespace {

using oxpeers::ScriptAction;

// One name for the completion's record type, so that the reply scripted for it and the arrivals
// counted for it concern the same message.
constexpr uint32_t kComplete = JMNWJobCompleteToJM61::kType;

using CompleteTest = JobClientTest;

TEST_F(CompleteTest, TheCompletionArrivesFieldByField) {
  client_.debugEvent.setApplicationName("backup-agent");
  // The arguments 4, 6 and 9 differ from each other and from the status numbers checked below, so
  // two of these fields swapped on the way would show. The application name is not an argument: it
  // comes from the client's debugEvent, set just before.
  ASSERT_TRUE(client_.sendCompleteToJM(OXJOB_STATUS_PARTIAL_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 6,
                                       true, 0, 0, OXPendingCause(9)));
  // Mode 0 returns without waiting for an acknowledgement, so the record may still be on its way.
  // Reading the stored job before it arrives could find no completion.
  ASSERT_TRUE(jobManager().waitForReceived(kComplete, 1));
  oxpeers::JobView job = stored(job_.jobId);
  ASSERT_EQ(job.completions.size(), 1u);
  const oxpeers::CompletionView& c = job.completions[0];
  EXPECT_EQ(c.opType, 4);
  // The literals 3 and 2 pin the numbers behind OXJOB_STATUS_PARTIAL_SUCCESS and
  // OXJOB_STATUS_FOR_JOB, so a renumbered enumerator fails here.
  EXPECT_EQ(c.jobStatus, 3);
  EXPECT_EQ(c.statusFor, 2);
  EXPECT_EQ(c.restartPhase, 6);
  EXPECT_EQ(c.completeFlag, 1);
  EXPECT_EQ(c.completionMode, 0);
  EXPECT_EQ(c.completeValue, 0);
  EXPECT_EQ(c.pendingCause, 9);
  EXPECT_EQ(c.applicationName, "backup-agent");
  // The whole job is over.
  EXPECT_FALSE(client_.isJobRunningToJM());
}

TEST_F(CompleteTest, OnlyBitZeroOfTheCompletionModeWaitsForTheAcknowledgement) {
  // A Job Manager that never answers: only a completion that waits notices.
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  scriptJobManager(kComplete, script(ScriptAction::kNoReply));
  // Modes 0 (binary 00) and 2 (binary 10) have bit 0 clear and succeed without an answer; mode 3
  // (binary 11) has it set, waits out the one second and fails.
  struct Case {
    int mode;
    bool result;
  } cases[] = {{0, true}, {2, true}, {3, false}};
  uint64_t received = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(client_.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_PHASE, 4, 0, false,
                                       c.mode, 0, OXPENDING_CAUSE_NONE),
              c.result)
        << "mode " << c.mode;
    // The peer's count runs on over the cases, hence 1, 2, 3. The completion that returned false
    // is counted too: its result says it was not acknowledged, not that it was not sent.
    EXPECT_TRUE(jobManager().waitForReceived(kComplete, ++received));
  }
  // With the script gone the peer answers again, and mode 1 succeeds. So it was the missing answer
  // that failed mode 3.
  jobManager().clearScripts();
  EXPECT_TRUE(client_.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_PHASE, 4, 0, false, 1,
                                       0, OXPENDING_CAUSE_NONE));
}

TEST_F(CompleteTest, AnApplicationNameIsCutTo255Characters) {
  client_.debugEvent.setApplicationName(std::string(300, 'a').c_str());
  // Mode 1 waits for the acknowledgement, so the stored job can be read at once, without
  // waitForReceived.
  ASSERT_TRUE(client_.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_PHASE, 4, 0, false, 1,
                                       0, OXPENDING_CAUSE_NONE));
  oxpeers::JobView job = stored(job_.jobId);
  ASSERT_EQ(job.completions.size(), 1u);
  EXPECT_EQ(job.completions[0].applicationName, std::string(255, 'a'));
}

TEST_F(CompleteTest, IsJobRunningAsksAboutTheGivenOrTheOwnJob) {
  oxpeers::CreatedJob other = createJob();
  // Job id 0 stands for the client's own job, and a null token for the client's own token, which
  // does not fit the other job.
  struct Case {
    const char* what;
    long long jobId;
    const char* token;
    bool running;
  } cases[] = {
      {"own job", 0, nullptr, true},
      {"another job with its token", other.jobId, other.token.c_str(), true},
      {"another job with the own token", other.jobId, nullptr, false},
      {"unknown job", 987654321, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_.isJobRunningToJM(c.jobId, c.token), c.running) << c.what;
  }
  // The two false rows were refused by the Job Manager; neither was a failed send or a missing
  // answer.
  EXPECT_EQ(jobManager().refusedCount(JMNWIsJobRunningToJM61::kType), 2u);
}

TEST_F(CompleteTest, CompleteToOXDIsAnswered) {
  EXPECT_TRUE(client_.completeToOXD());
  ASSERT_TRUE(oxd().waitForReceived(JMNWJobCompleteToOXD::kType, 1));
  EXPECT_EQ(oxd().completedJobs(), std::vector<int64_t>{job_.jobId});
}

TEST_F(CompleteTest, CompleteToOXDFailures) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  struct Case {
    ScriptAction action;
    const char* line;
  } cases[] = {
      {ScriptAction::kNoReply,
       "OXJobClient::completeToOXD(), Coult not receive ACK Message from OXD. SessionError["},
      {ScriptAction::kCloseConnection,
       "OXJobClient::completeToOXD(), Coult not receive ACK Message from OXD. SessionError["},
  };
  // Both failures write the same line and differ in its timedOut part, which is checked after the
  // loop: the silent peer gives TRUE, the closed connection FALSE.
  for (const Case& c : cases) {
    scriptOxd(JMNWJobCompleteToOXD::kType, script(c.action));
    EXPECT_FALSE(client_.completeToOXD());
    EXPECT_TRUE(debugLogContains(c.line));
  }
  EXPECT_TRUE(debugLogContains("timedOut[TRUE]"));
  EXPECT_TRUE(debugLogContains("timedOut[FALSE]"));
}

TEST_F(CompleteTest, WithoutOXDTheAttachFails) {
  oxd().stop();
  EXPECT_FALSE(client_.completeToOXD());
  EXPECT_TRUE(debugLogContains("OXJobClient::connectToOXD(), Attach to OXD failed.SessionError["));
  // The completion still reaches the Job Manager.
  EXPECT_TRUE(client_.sendCompleteToJM(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1,
                                       0, OXPENDING_CAUSE_NONE));
}

TEST_F(CompleteTest, DisconnectFromOXD) {
  // A session that was never connected counts as disconnected already, so the call succeeds.
  COxNetwork never;
  EXPECT_TRUE(client_.disconnectFromOXD(never));
  COxNetwork session;
  ASSERT_TRUE(client_.connectToOXD(session));
  EXPECT_TRUE(session.IsConnected());
  EXPECT_TRUE(client_.disconnectFromOXD(session));
  EXPECT_FALSE(session.IsConnected());
}

TEST_F(CompleteTest, WithoutAJobManagerTheCompletionGoesToTheCache) {
  // The setting keeps the messages local, not a stopped peer: the fixture's Job Manager is still
  // up, so the zero counts below show that the client sent it nothing.
  setSetting("~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "7");
  // Mode 1 would normally wait for an acknowledgement; kept local, the completion succeeds with
  // none.
  EXPECT_TRUE(client_.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1,
                                       0, OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(client_.isJobRunningToJM());
  EXPECT_EQ(jobManager().receivedCount(kComplete), 0u);
  EXPECT_EQ(jobManager().receivedCount(JMNWIsJobRunningToJM61::kType), 0u);
}

}  // namespace
}  // namespace oxtest
